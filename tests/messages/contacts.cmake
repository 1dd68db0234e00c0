# Address-book loading against real Evolution services on a private bus. A
# separate executable (its name is outside the *Test.cpp glob) because it runs
# with full stack unwinding to match a leak inside the service client library.
if(TARGET quorvel_messages)
  quorvel_test(contacts_evolution_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EvolutionBooksTests.cpp
    LIBS quorvel_messages)
endif()

# libFuzzer target for card splitting and parsing, run for a bounded time from
# the committed seed cards. Leak detection is off here: the vCard parser leaks
# a string on some malformed parameter lists, inside the library; our own code
# is leak-checked by the unit tests.
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  if(NOT DEFINED QUORVEL_FUZZ_SECONDS)
    set(QUORVEL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")
  endif()
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(CONTACTS_FUZZ_DEPS REQUIRED IMPORTED_TARGET
    glib-2.0 icu-uc icu-i18n libebook-contacts-1.2 libebook-1.2)
  add_executable(fuzz_vcard_text ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/VCardTextFuzz.cpp
    ${PROJECT_SOURCE_DIR}/messages/AddressBook.cpp
    ${PROJECT_SOURCE_DIR}/messages/ContactNames.cpp)
  target_include_directories(fuzz_vcard_text PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_vcard_text PRIVATE -fsanitize=fuzzer,address)
  target_link_options(fuzz_vcard_text PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(fuzz_vcard_text PRIVATE PkgConfig::CONTACTS_FUZZ_DEPS
    nlohmann_json::nlohmann_json)
  set(vcard_fuzz_out ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  file(MAKE_DIRECTORY ${vcard_fuzz_out}/vcard-work ${vcard_fuzz_out}/artifacts)
  add_test(NAME messages_fuzz_vcard_text
    COMMAND fuzz_vcard_text
      -max_total_time=${QUORVEL_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2048 -max_len=8192
      -detect_leaks=0
      -print_final_stats=1 -artifact_prefix=${vcard_fuzz_out}/artifacts/vcard-text-
      ${vcard_fuzz_out}/vcard-work ${CMAKE_CURRENT_SOURCE_DIR}/fuzz-seeds/vcard)
  set_tests_properties(messages_fuzz_vcard_text PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
