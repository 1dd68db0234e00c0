# The "imessage" bridge against the library call alone, on the reader
# benchmark's generated database (shared in bench-data/).
if(TARGET quorvel_imessage AND TARGET quorvel_fixtures)
  add_executable(messages_bridge_bench ${CMAKE_CURRENT_SOURCE_DIR}/MessagesBridgeBench.cpp)
  target_link_libraries(messages_bridge_bench PRIVATE quorvel_imessage quorvel_web quorvel_fixtures)
  target_compile_definitions(messages_bridge_bench PRIVATE
    QUORVEL_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
endif()
