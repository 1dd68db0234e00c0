# The alert presenter's real dialogs on a private X server.
quorvel_test(quorvel_alert_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GtkAlertPresenterTest.cpp
  LIBS quorvel_app agent_test_support
  LABELS gui
  ENV "ASAN_OPTIONS=detect_leaks=0")
