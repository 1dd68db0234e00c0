# Agent server, line protocol, consent and the command installer.
add_library(agent_test_support STATIC AgentTestSupport.cpp)
target_link_libraries(agent_test_support PUBLIC quorvel_agent quorvel_test_support)
target_include_directories(agent_test_support PUBLIC ${PROJECT_SOURCE_DIR})

quorvel_test(agent_tests
  SOURCES AgentProtocolTest.cpp AgentServerTest.cpp CommandLineToolInstallerTest.cpp
  LIBS agent_test_support)

# The fuzz target also runs as a test: a bounded run from a few seeds, where
# any crash or sanitizer report fails it.
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(agent_line_fuzz AgentLineFuzz.cpp)
  target_compile_options(agent_line_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(agent_line_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(agent_line_fuzz PRIVATE quorvel_agent)
  # New inputs go to the first folder, in the build tree; the seeds stay as they are.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/agent-fuzz-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME agent_line_fuzz
    COMMAND agent_line_fuzz -runs=10000 -max_len=2048 -seed=1
            ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz-seeds)
  set_tests_properties(agent_line_fuzz PROPERTIES TIMEOUT 300)
endif()
