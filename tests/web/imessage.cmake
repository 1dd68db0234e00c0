# The "imessage" handler on a GLib main loop, over fixture databases and vCards.
quorvel_test(quorvel_imessage_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MessagesHandlerTest.cpp
  LIBS quorvel_imessage quorvel_fixtures)

# "openSettings" through the default launcher, in a process whose session bus
# stalls: one test alone, as it sets the process's environment.
quorvel_test(quorvel_imessage_launch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MessagesLaunchTest.cpp
  LIBS quorvel_imessage)
