# Decoding and writing a saved video; no display needed.
add_executable(save_bench SaveBench.cpp)
target_link_libraries(save_bench PRIVATE quorvel_core)
