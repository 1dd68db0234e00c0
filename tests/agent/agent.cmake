# Agent server, line protocol, consent and the command installer.
add_library(agent_test_support STATIC AgentTestSupport.cpp)
target_link_libraries(agent_test_support PUBLIC quorvel_agent)
target_include_directories(agent_test_support PUBLIC ${PROJECT_SOURCE_DIR})

quorvel_test(agent_tests
  SOURCES AgentProtocolTest.cpp AgentServerTest.cpp CommandLineToolInstallerTest.cpp
  LIBS agent_test_support)
