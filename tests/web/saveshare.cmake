# The "save", "saveVideo" and "share" handlers and the default file name, on a
# GLib main loop with a fake panel and picker (no display).
quorvel_test(quorvel_saveshare_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SaveShareHandlerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SuggestedFileNameTest.cpp
  LIBS quorvel_saveshare agent_test_support)

# The real GTK panel and picker on a private X server, driven with xdotool.
quorvel_test(quorvel_saveshare_gtk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GtkSaveShareTest.cpp
  LIBS quorvel_saveshare_gtk agent_test_support
  LABELS gui
  ENV "ASAN_OPTIONS=detect_leaks=0")
