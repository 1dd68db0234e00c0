# The conversation editor through the real application and the `quorvel`
# command: making, keeping, importing and showing conversations.
quorvel_test(e2e_editor_tests SOURCES EditorAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_fixtures
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_editor_tests quorvel Quorvel quorvel_page)
