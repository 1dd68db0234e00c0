# The answer reader of the `quorvel` command, fed by hand.
quorvel_test(cli_answer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AnswerStreamTest.cpp
  LIBS quorvel_answer_stream)
