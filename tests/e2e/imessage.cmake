# Importing Messages through the real application and the `quorvel` command,
# over a fixture Messages folder and contacts folder in a temporary home.
quorvel_test(e2e_imessage_tests SOURCES ImessageAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_fixtures
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_imessage_tests quorvel Quorvel quorvel_page)
