# The llama-server supervisor: cold start against llama-server's own start, and
# the client's memory after idle stops (a program, not a test).
include(${PROJECT_SOURCE_DIR}/tests/support/tiny-model.cmake)
if(TARGET ostrevo_models)
  add_executable(models_supervisor_bench ${CMAKE_CURRENT_SOURCE_DIR}/SupervisorBench.cpp)
  target_link_libraries(models_supervisor_bench PRIVATE ostrevo_models)
  add_dependencies(models_supervisor_bench tiny_llama_model)
  if(TARGET llama_server_helper)
    add_dependencies(models_supervisor_bench llama_server_helper)
  endif()
  target_compile_definitions(models_supervisor_bench PRIVATE
    LLAMA_SERVER="${QUORVEL_HELPERS_DIR}/llama-server"
    TINY_LLAMA_MODEL="${QUORVEL_TINY_MODEL}")
endif()
