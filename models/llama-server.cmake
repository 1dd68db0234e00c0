# llama.cpp's llama-server, built by scripts/setup (build-llama-server) into the
# user's cache, goes into the bundle as Helpers/llama-server. The release's
# gguf-py and vocabulary, kept beside it, let the tests write a tiny model.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_llama_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_llama_cache "$ENV{HOME}/.cache")
endif()
set(QUORVEL_LLAMA_CPP_DIR "${_llama_cache}/quorvel/llama-server/node-llama-cpp-3.22.3"
  CACHE PATH "Where scripts/build-llama-server put llama-server and the release's gguf-py")
set(QUORVEL_LLAMA_SERVER "${QUORVEL_LLAMA_CPP_DIR}/llama-server"
  CACHE FILEPATH "The llama-server program copied into the bundle's Helpers/")

if(EXISTS "${QUORVEL_LLAMA_SERVER}")
  add_custom_command(OUTPUT ${QUORVEL_HELPERS_DIR}/llama-server
    COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_LLAMA_SERVER} ${QUORVEL_HELPERS_DIR}/llama-server
    DEPENDS ${QUORVEL_LLAMA_SERVER}
    COMMENT "Copying llama-server into the bundle")
  add_custom_target(llama_server_helper ALL DEPENDS ${QUORVEL_HELPERS_DIR}/llama-server)
  install(PROGRAMS ${QUORVEL_LLAMA_SERVER} DESTINATION lib/quorvel/Helpers)
  # A stripping install (the package's) strips it as it does the targets.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/quorvel/Helpers/llama-server\")
    endif()
  ")
else()
  message(STATUS "llama-server not found at ${QUORVEL_LLAMA_SERVER}: run scripts/setup to build it")
endif()
