# Account requests against an HTTPS stand-in on 127.0.0.1, with the token in
# a real gnome-keyring on a private bus, and a Secret Service that never answers.
add_executable(account_silent_secrets ${CMAKE_CURRENT_LIST_DIR}/SilentSecretService.cpp)
target_link_libraries(account_silent_secrets PRIVATE quorvel_core)

quorvel_test(quorvel_account_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AccountClientTest.cpp
  LIBS quorvel_account agent_test_support)
target_compile_definitions(quorvel_account_tests PRIVATE
  QUORVEL_SILENT_SECRETS="$<TARGET_FILE:account_silent_secrets>")
add_dependencies(quorvel_account_tests account_silent_secrets)
