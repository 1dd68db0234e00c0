# The tiny random-weight ("rambling") llama model of the llama-server tests and
# benchmarks, written into the build tree by make_tiny_model.py with the
# llama.cpp release's gguf-py that scripts/build-llama-server keeps beside
# llama-server. (The brief model is written by the tests themselves, through
# tests/replies/TinyModel.h, with the same generator.)
if(NOT TARGET tiny_llama_model)
  set(QUORVEL_TINY_MODEL ${CMAKE_BINARY_DIR}/test-models/tiny-llama.gguf)
  set(_tiny_script ${PROJECT_SOURCE_DIR}/tests/support/make_tiny_model.py)
  add_custom_command(OUTPUT ${QUORVEL_TINY_MODEL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-models
    # Debian's interpreter: its python3-numpy is the one scripts/setup installs.
    COMMAND /usr/bin/python3 ${_tiny_script} rambling ${QUORVEL_LLAMA_CPP_DIR}/source
            ${QUORVEL_TINY_MODEL}
    DEPENDS ${_tiny_script}
    COMMENT "Writing the tiny llama test model")
  add_custom_target(tiny_llama_model DEPENDS ${QUORVEL_TINY_MODEL})
endif()
