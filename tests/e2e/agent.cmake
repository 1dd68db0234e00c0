# The real application and the `quorvel` command, end to end. Each test starts
# its own Xvfb and session bus, so it needs no display from the runner.
quorvel_test(e2e_agent_tests SOURCES AgentAppTest.cpp AppFixture.cpp LIBS agent_test_support
  LABELS gui TIMEOUT 300)
add_dependencies(e2e_agent_tests quorvel Quorvel)
