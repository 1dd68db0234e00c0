# The `quorvel` command, run as a real process against a real server.
quorvel_test(cli_tests SOURCES QuorvelCommandTest.cpp LIBS agent_test_support)
add_dependencies(cli_tests quorvel)
