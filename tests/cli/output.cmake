# `quorvel -o FILE`, run as a real process against a real server.
quorvel_test(cli_output_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuorvelOutputTest.cpp
  LIBS agent_test_support)
add_dependencies(cli_output_tests quorvel)
