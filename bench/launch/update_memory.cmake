# Resident memory of a large update download whose signature is wrong, against
# the previous way of checking it (a program, not a test).
if(TARGET quorvel_launch)
  find_package(GTest REQUIRED)  # the shared HTTPS test server's header uses it
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(BENCH_CURL REQUIRED IMPORTED_TARGET libcurl)
  add_executable(launch_update_memory_bench ${CMAKE_CURRENT_LIST_DIR}/UpdateMemoryBench.cpp)
  target_link_libraries(launch_update_memory_bench PRIVATE quorvel_launch ostrevo_models
    PkgConfig::BENCH_CURL OpenSSL::Crypto GTest::gtest quorvel_test_support)
  target_compile_definitions(launch_update_memory_bench PRIVATE
    QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
