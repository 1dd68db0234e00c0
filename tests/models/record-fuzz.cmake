# A libFuzzer target over llama-server.json decoding, run briefly as a test on
# a copy of its seeds.
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET ostrevo_models)
  add_executable(models_record_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/RecordFuzz.cpp)
  target_compile_options(models_record_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(models_record_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(models_record_fuzz PRIVATE ostrevo_models)
  set(record_corpus ${CMAKE_CURRENT_BINARY_DIR}/record-corpus)
  add_test(NAME models_record_fuzz
    COMMAND sh -c "rm -rf '${record_corpus}' && mkdir -p '${record_corpus}' && cp '${CMAKE_CURRENT_SOURCE_DIR}'/record-seeds/* '${record_corpus}'/ && exec \"$0\" -runs=30000 -seed=1 -max_len=1024 -artifact_prefix='${record_corpus}/' '${record_corpus}'"
      $<TARGET_FILE:models_record_fuzz>)
  set_tests_properties(models_record_fuzz PROPERTIES TIMEOUT 300)
endif()
