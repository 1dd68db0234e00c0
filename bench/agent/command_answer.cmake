# Large answers through the `quorvel` command against a plain socket reader.
add_executable(command_answer_bench CommandAnswerBench.cpp)
target_compile_definitions(command_answer_bench PRIVATE QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}")
add_dependencies(command_answer_bench quorvel)
