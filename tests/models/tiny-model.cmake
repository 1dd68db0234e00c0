# The tiny random-weight llama model of the llama-server tests and benchmarks,
# written into the build tree by the llama.cpp release's gguf-py that
# scripts/build-llama-server keeps beside llama-server.
if(NOT TARGET tiny_llama_model)
  set(QUORVEL_TINY_MODEL ${CMAKE_BINARY_DIR}/test-models/tiny-llama.gguf)
  set(_tiny_script ${PROJECT_SOURCE_DIR}/tests/models/make_tiny_model.py)
  set(_tiny_vocab ${QUORVEL_LLAMA_CPP_DIR}/source/models/ggml-vocab-llama-spm.gguf)
  add_custom_command(OUTPUT ${QUORVEL_TINY_MODEL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-models
    # Debian's interpreter: its python3-numpy is the one scripts/setup installs.
    COMMAND /usr/bin/python3 ${_tiny_script} ${QUORVEL_LLAMA_CPP_DIR}/source/gguf-py
            ${_tiny_vocab} ${QUORVEL_TINY_MODEL}
    DEPENDS ${_tiny_script}
    COMMENT "Writing the tiny llama test model")
  add_custom_target(tiny_llama_model DEPENDS ${QUORVEL_TINY_MODEL})
endif()
