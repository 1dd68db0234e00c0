# The llama-server supervisor's tests: the real llama-server from the bundle's
# Helpers/ with the tiny model, a scriptable fake server for the faults, and
# the ostrevo-models tool as a second process.
include(${PROJECT_SOURCE_DIR}/tests/support/tiny-model.cmake)
if(TARGET ostrevo_models AND TARGET ostrevo-models)
  quorvel_test(llama_server_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/LlamaServerSupervisorTests.cpp
    LIBS ostrevo_models TIMEOUT 300)
  add_dependencies(llama_server_tests tiny_llama_model ostrevo-models)
  if(TARGET llama_server_helper)
    add_dependencies(llama_server_tests llama_server_helper)
  endif()
  target_compile_definitions(llama_server_tests PRIVATE
    TINY_LLAMA_MODEL="${QUORVEL_TINY_MODEL}"
    LLAMA_SERVER="${QUORVEL_HELPERS_DIR}/llama-server"
    FAKE_LLAMA_SERVER="${CMAKE_CURRENT_LIST_DIR}/fake_llama_server.py"
    OSTREVO_MODELS_TOOL="$<TARGET_FILE:ostrevo-models>"
    FOREIGN_LISTENER="${CMAKE_CURRENT_LIST_DIR}/foreign_listener.py")
endif()
