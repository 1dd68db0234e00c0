# The application in German and Arabic, and the keyboard's round through the
# page and the window's buttons.
quorvel_test(e2e_language_tests SOURCES LanguageAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_fixtures
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_language_tests quorvel Quorvel quorvel_page quorvel_translations)
