# The application executable's command line, run as a real process.
quorvel_test(quorvel_app_argument_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApplicationArgumentsTest.cpp
  LIBS agent_test_support)
add_dependencies(quorvel_app_argument_tests Quorvel)
