# The application as the desktop starts it: D-Bus activation, window class,
# the agent socket's place and removal.
quorvel_test(e2e_desktop_tests SOURCES DesktopAppTest.cpp AppFixture.cpp LIBS agent_test_support
  LABELS gui TIMEOUT 300)
target_compile_definitions(e2e_desktop_tests PRIVATE
  QUORVEL_BUILD_SERVICES_DIR="${QUORVEL_BUILD_SERVICES_DIR}")
add_dependencies(e2e_desktop_tests quorvel Quorvel)
