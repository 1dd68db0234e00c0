# The Messages reader against the sqlite3 command running the same statements
# on the same generated database (built once into bench-data/).
if(TARGET quorvel_messages AND TARGET quorvel_fixtures)
  add_executable(messages_reader_bench ${CMAKE_CURRENT_SOURCE_DIR}/ReaderBench.cpp)
  target_link_libraries(messages_reader_bench PRIVATE quorvel_messages quorvel_fixtures)
  target_compile_definitions(messages_reader_bench PRIVATE
    QUORVEL_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
endif()
