# `quorvel -o FILE`, run as a real process against a real server.
quorvel_test(cli_output_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuorvelOutputTest.cpp
  LIBS agent_test_support)
add_dependencies(cli_output_tests quorvel)
# 100 MiB answers through the real command from a stand-in server.
quorvel_test(cli_large_answer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuorvelLargeAnswerTest.cpp
  LIBS agent_test_support quorvel_core TIMEOUT 300)
add_dependencies(cli_large_answer_tests quorvel)
