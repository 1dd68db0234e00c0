# The application under signals and hostile Messages data.
quorvel_test(e2e_robust_tests SOURCES RobustAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_fixtures
  LABELS e2e TIMEOUT 600)
add_dependencies(e2e_robust_tests quorvel Quorvel quorvel_page)
