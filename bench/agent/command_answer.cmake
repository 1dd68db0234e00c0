# Large answers through the `quorvel` command against a plain socket reader,
# in this process and as a program of its own.
add_executable(plain_answer_reader PlainAnswerReader.cpp)
target_link_options(plain_answer_reader PRIVATE -Wl,--as-needed)
add_executable(command_answer_bench CommandAnswerBench.cpp)
target_compile_definitions(command_answer_bench PRIVATE QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}"
  PLAIN_ANSWER_READER="$<TARGET_FILE:plain_answer_reader>")
add_dependencies(command_answer_bench quorvel plain_answer_reader)
