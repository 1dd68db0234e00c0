# Text of every major script in the real application's pictures: real glyphs,
# never boxes, and right-to-left paragraphs set from the right.
quorvel_test(e2e_scripts_tests SOURCES ScriptsAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_fixtures
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_scripts_tests quorvel Quorvel quorvel_page)
