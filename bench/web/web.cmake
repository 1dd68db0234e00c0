pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkitgtk-6.0 gtk4)

# The floor for start-up: a bare WebKitGTK window loading the same page from a file.
add_executable(minimal_webview MinimalWebView.cpp)
target_link_libraries(minimal_webview PRIVATE PkgConfig::BENCH_WEBKIT)

add_executable(startup_bench StartupBench.cpp)
target_link_libraries(startup_bench PRIVATE quorvel_core)
target_compile_definitions(startup_bench PRIVATE
  QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}"
  MINIMAL_WEBVIEW="$<TARGET_FILE:minimal_webview>")
add_dependencies(startup_bench Quorvel quorvel_page minimal_webview)

# Bridge round trips and the 40 MiB message, ours against a bare handler.
add_executable(bridge_bench BridgeBench.cpp)
target_link_libraries(bridge_bench PRIVATE quorvel_web)
