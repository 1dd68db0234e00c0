# The second process of the store tests (lock contention, concurrent readers).
if(TARGET models_tests)
  add_executable(models_store_helper ${CMAKE_CURRENT_SOURCE_DIR}/StoreHelper.cpp)
  target_link_libraries(models_store_helper PRIVATE ostrevo_models)
  add_dependencies(models_tests models_store_helper)
  target_compile_definitions(models_tests PRIVATE
    MODELS_STORE_HELPER="$<TARGET_FILE:models_store_helper>")
endif()
