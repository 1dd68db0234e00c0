# Store benchmarks: sha256File against openssl, installedEntry and
# collectGarbage on a large store.
if(TARGET ostrevo_models)
  add_executable(StoreBench ${CMAKE_CURRENT_SOURCE_DIR}/StoreBench.cpp)
  target_link_libraries(StoreBench PRIVATE ostrevo_models)
endif()
