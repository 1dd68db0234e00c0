# A libFuzzer target over manifest and catalog decoding, run briefly as a test
# on a copy of the seeds (libFuzzer adds what it finds to its corpus folder).
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET ostrevo_models)
  add_executable(models_manifest_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/ManifestFuzz.cpp)
  target_compile_options(models_manifest_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(models_manifest_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(models_manifest_fuzz PRIVATE ostrevo_models)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/manifest-corpus)
  add_test(NAME models_manifest_fuzz
    COMMAND sh -c "rm -rf '${corpus}' && mkdir -p '${corpus}' && cp '${CMAKE_CURRENT_SOURCE_DIR}'/fuzz-seeds/* '${corpus}'/ && exec \"$0\" -runs=30000 -seed=1 -max_len=4096 -artifact_prefix='${corpus}/' '${corpus}'"
      $<TARGET_FILE:models_manifest_fuzz>)
  set_tests_properties(models_manifest_fuzz PROPERTIES TIMEOUT 300)
endif()
