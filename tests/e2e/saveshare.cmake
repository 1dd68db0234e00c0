# Saving and sharing from the e2e test page in the real application, and
# `quorvel -o` against it.
quorvel_test(e2e_saveshare_tests SOURCES SaveShareAppTest.cpp AppFixture.cpp
  LIBS agent_test_support
  LABELS e2e TIMEOUT 300)
target_compile_definitions(e2e_saveshare_tests PRIVATE QUORVEL_E2E_BUNDLE_DIR="${CMAKE_BINARY_DIR}/e2e-bundle")
add_dependencies(e2e_saveshare_tests quorvel quorvel_e2e_bundle)
