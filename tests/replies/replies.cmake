# The router, the "ai" actions, the Gemma controller and runner: a plain GLib
# main loop, no display. The runner's cache folder goes under the build tree.
quorvel_test(replies_tests
  SOURCES RouterTest.cpp GemmaTest.cpp GemmaRunnerTest.cpp
  LIBS quorvel_replies
  ENV "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache/replies")

# The system model against a scripted stand-in server (a Python program taking
# llama-server's arguments) and against the real llama-server with a tiny model.
quorvel_test(replies_system_tests
  SOURCES AppleModelTest.cpp SystemModelInstallTest.cpp
  LIBS quorvel_replies
  TIMEOUT 300)
target_compile_definitions(replies_system_tests PRIVATE
  QUORVEL_LLAMA_CPP_DIR="${QUORVEL_LLAMA_CPP_DIR}")
if(TARGET llama_server_helper)
  add_dependencies(replies_system_tests llama_server_helper)
endif()

# The [Testing] settings group in this test build, and as a build without
# QUORVEL_TEST_HOOKS reads it: AppleModel.cpp compiled again here, without the
# switch, stands in for the library's copy (so the linker never takes that one).
quorvel_test(replies_testing_group_tests
  SOURCES TestingSettingsTest.cpp
  LIBS quorvel_replies)
target_compile_definitions(replies_testing_group_tests PRIVATE
  TESTING_GROUP_HONOURED=1 TESTING_SUITE=TestingSettingsInATestBuild)
quorvel_test(replies_release_settings_tests
  SOURCES TestingSettingsTest.cpp ${PROJECT_SOURCE_DIR}/replies/AppleModel.cpp
  LIBS quorvel_replies)
target_compile_definitions(replies_release_settings_tests PRIVATE
  TESTING_GROUP_HONOURED=0 TESTING_SUITE=TestingSettingsInAReleaseBuild)
add_test(NAME ReleaseConfigurationHasNoTestHooks
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/release_configuration_test.py
          ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(ReleaseConfigurationHasNoTestHooks PROPERTIES TIMEOUT 120)
# A model server the person already runs: a scripted OpenAI-compatible server,
# a second real llama-server, and the key in a real gnome-keyring on a bus of
# the test's own.
quorvel_test(replies_server_tests
  SOURCES ModelServerTest.cpp
  LIBS quorvel_replies agent_test_support
  TIMEOUT 300)
target_compile_definitions(replies_server_tests PRIVATE
  QUORVEL_LLAMA_CPP_DIR="${QUORVEL_LLAMA_CPP_DIR}")
if(TARGET llama_server_helper)
  add_dependencies(replies_server_tests llama_server_helper)
endif()
