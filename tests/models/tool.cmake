# The tool tests run the real ostrevo-models binary from the bundle's Helpers/.
if(TARGET models_tests AND TARGET ostrevo-models)
  add_dependencies(models_tests ostrevo-models)
  target_compile_definitions(models_tests PRIVATE
    OSTREVO_MODELS_TOOL="$<TARGET_FILE:ostrevo-models>")
endif()
