# "Check for Updates…" end to end: a copy of the real bundle updates itself
# from a loopback HTTPS feed and restarts into the new copy.
quorvel_test(e2e_update_tests SOURCES UpdateAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_launch ostrevo_models
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_update_tests quorvel Quorvel quorvel_page)
