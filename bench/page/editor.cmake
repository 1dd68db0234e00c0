# The editor's import and typing waits in the real page with the real
# Messages bridge, against the bare bridge read and the next frame.
if(TARGET quorvel_imessage AND TARGET quorvel_fixtures)
  add_executable(editor_bench EditorBench.cpp)
  target_link_libraries(editor_bench PRIVATE quorvel_web quorvel_imessage quorvel_fixtures)
  target_compile_definitions(editor_bench PRIVATE QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}")
  add_dependencies(editor_bench quorvel_page)
endif()
