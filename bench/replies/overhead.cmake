# Generation overhead: the ai handler and supervisor path against a direct HTTP
# request to the same llama-server (a program, not a test).
include(${PROJECT_SOURCE_DIR}/tests/support/tiny-model.cmake)
# The piece sets its path only where it first defines the target.
set(_replies_tiny_model ${CMAKE_BINARY_DIR}/test-models/tiny-llama.gguf)
if(TARGET quorvel_replies)
  add_executable(generation_overhead_bench ${CMAKE_CURRENT_SOURCE_DIR}/GenerationOverheadBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PairedTiming.cpp)
  target_link_libraries(generation_overhead_bench PRIVATE quorvel_replies)
  target_compile_definitions(generation_overhead_bench PRIVATE
    QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}"
    QUORVEL_LLAMA_CPP_DIR="${QUORVEL_LLAMA_CPP_DIR}"
    TINY_LLAMA_MODEL="${_replies_tiny_model}")
  add_dependencies(generation_overhead_bench tiny_llama_model)
  if(TARGET llama_server_helper)
    add_dependencies(generation_overhead_bench llama_server_helper)
  endif()
endif()

# The same for a model server the person already runs: the server way of the
# system model against a direct request to that server.
if(TARGET quorvel_replies)
  add_executable(server_overhead_bench ${CMAKE_CURRENT_SOURCE_DIR}/ServerOverheadBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PairedTiming.cpp)
  target_link_libraries(server_overhead_bench PRIVATE quorvel_replies)
  target_compile_definitions(server_overhead_bench PRIVATE
    QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}"
    QUORVEL_LLAMA_CPP_DIR="${QUORVEL_LLAMA_CPP_DIR}"
    TINY_LLAMA_MODEL="${_replies_tiny_model}")
  add_dependencies(server_overhead_bench tiny_llama_model)
  if(TARGET llama_server_helper)
    add_dependencies(server_overhead_bench llama_server_helper)
  endif()
endif()
