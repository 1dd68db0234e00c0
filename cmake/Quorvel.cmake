# Shared build settings and helpers for every folder.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra)
if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The bundle: the application at its root, helper programs in Helpers/, the page
# and info.json in Resources/. It is relocatable: everything is found from the
# running executable's real path.
set(QUORVEL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle CACHE INTERNAL "")
set(QUORVEL_HELPERS_DIR ${QUORVEL_BUNDLE_DIR}/Helpers CACHE INTERNAL "")
set(QUORVEL_RESOURCES_DIR ${QUORVEL_BUNDLE_DIR}/Resources CACHE INTERNAL "")
file(MAKE_DIRECTORY ${QUORVEL_HELPERS_DIR} ${QUORVEL_RESOURCES_DIR})

# quorvel_helper(target): build an executable into the bundle's Helpers/.
function(quorvel_helper target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORVEL_HELPERS_DIR})
  install(TARGETS ${target} RUNTIME DESTINATION lib/quorvel/Helpers)
endfunction()

# quorvel_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS gui] [NO_DISCOVER])
# One GoogleTest executable; every test case becomes one CTest test. Each links
# the shared test support (tests/support).
function(quorvel_test name)
  cmake_parse_arguments(T "NO_DISCOVER" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quorvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_NO_DISCOVER)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
