# The answer reader of the `quorvel` command, fed by hand.
quorvel_test(cli_answer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AnswerStreamTest.cpp
  LIBS quorvel_answer_stream)

# The fuzz target also runs as a test: a bounded run from a few seeds, where
# any crash, sanitizer report or difference between whole and cut answers
# fails it.
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(answer_stream_fuzz ${CMAKE_CURRENT_LIST_DIR}/AnswerStreamFuzz.cpp)
  target_compile_options(answer_stream_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(answer_stream_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(answer_stream_fuzz PRIVATE quorvel_answer_stream)
  set(answer_corpus ${CMAKE_CURRENT_BINARY_DIR}/answer-fuzz-corpus)
  file(MAKE_DIRECTORY ${answer_corpus})
  add_test(NAME answer_stream_fuzz
    COMMAND answer_stream_fuzz -runs=20000 -max_len=2048 -seed=1
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
            ${answer_corpus} ${CMAKE_CURRENT_LIST_DIR}/answer-fuzz-seeds)
  set_tests_properties(answer_stream_fuzz PROPERTIES TIMEOUT 300)
endif()
