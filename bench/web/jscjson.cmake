# The message walk alone, against the JSON text route; no display needed.
add_executable(jscjson_bench JscJsonBench.cpp)
target_link_libraries(jscjson_bench PRIVATE quorvel_web)
