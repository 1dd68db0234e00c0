# libFuzzer targets for the text scan and the keyed-archive decoder. Each runs
# for a bounded time as a CTest test, from a seed corpus the fixture builders
# write at test time. The decoder sources are compiled into each target so
# that libFuzzer sees their coverage.
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  pkg_check_modules(MESSAGES_FUZZ_DEPS REQUIRED IMPORTED_TARGET glib-2.0 libplist-2.0 icu-uc icu-i18n)
  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(fuzz_out ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  set(QUORVEL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")

  function(messages_fuzz_target name source)
    add_executable(${name} ${fuzz_dir}/${source} ${ARGN})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(${name} PRIVATE PkgConfig::MESSAGES_FUZZ_DEPS)
  endfunction()

  messages_fuzz_target(fuzz_attributed_body AttributedBodyFuzz.cpp
    ${PROJECT_SOURCE_DIR}/messages/MessageText.cpp)
  messages_fuzz_target(fuzz_keyed_archive KeyedArchiveFuzz.cpp
    ${PROJECT_SOURCE_DIR}/messages/RichLink.cpp
    ${PROJECT_SOURCE_DIR}/messages/KeyedArchive.cpp
    ${PROJECT_SOURCE_DIR}/messages/MessageText.cpp)

  # Archives built from the fuzzer's bytes as a recipe; needs no seeds.
  messages_fuzz_target(fuzz_archive_shapes ArchiveShapeFuzz.cpp
    ${PROJECT_SOURCE_DIR}/messages/RichLink.cpp
    ${PROJECT_SOURCE_DIR}/messages/KeyedArchive.cpp
    ${PROJECT_SOURCE_DIR}/messages/MessageText.cpp)
  add_test(NAME messages_fuzz_archive_shapes
    COMMAND fuzz_archive_shapes
      -max_total_time=${QUORVEL_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2048 -max_len=4096
      -print_final_stats=1 -artifact_prefix=${fuzz_out}/artifacts/archive-shapes-
      ${fuzz_out}/archive-shapes-work)
  set_tests_properties(messages_fuzz_archive_shapes PROPERTIES
    FIXTURES_REQUIRED messages_fuzz_corpus
    LABELS fuzz
    TIMEOUT 300)

  add_executable(fuzz_seeds ${fuzz_dir}/FuzzSeeds.cpp)
  target_link_libraries(fuzz_seeds PRIVATE quorvel_fixtures)

  add_test(NAME messages_fuzz_seeds COMMAND fuzz_seeds ${fuzz_out})
  set_tests_properties(messages_fuzz_seeds PROPERTIES FIXTURES_SETUP messages_fuzz_corpus)

  set(dict_attributed_body "")
  set(dict_keyed_archive -dict=${fuzz_dir}/keyed-archive.dict)
  foreach(target attributed_body keyed_archive)
    string(REPLACE "_" "-" stem ${target})
    add_test(NAME messages_fuzz_${target}
      COMMAND fuzz_${target} ${dict_${target}}
        -max_total_time=${QUORVEL_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2048 -max_len=65536
        -print_final_stats=1 -artifact_prefix=${fuzz_out}/artifacts/${stem}-
        ${fuzz_out}/${stem}-work ${fuzz_out}/${stem}-seeds)
    set_tests_properties(messages_fuzz_${target} PROPERTIES
      FIXTURES_REQUIRED messages_fuzz_corpus
      LABELS fuzz
      TIMEOUT 300)
  endforeach()
endif()
