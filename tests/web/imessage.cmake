# The "imessage" handler on a GLib main loop, over fixture databases and vCards.
quorvel_test(quorvel_imessage_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MessagesHandlerTest.cpp
  LIBS quorvel_imessage quorvel_fixtures)
