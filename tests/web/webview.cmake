# The page web view itself, in this process: needs a display (run under Xvfb).
quorvel_test(quorvel_webview_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WebViewLoadTest.cpp
  LIBS quorvel_web
  LABELS gui
  ENV "ASAN_OPTIONS=detect_leaks=0")
