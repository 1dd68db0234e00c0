quorvel_test(quorvel_launch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LaunchCheckTest.cpp
  LIBS quorvel_launch)
