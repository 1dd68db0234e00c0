# PNG and video export in the real page, against the canvas's own encoder and
# a bare VideoEncoder in the same run.
add_executable(render_bench RenderBench.cpp)
target_link_libraries(render_bench PRIVATE quorvel_web)
target_compile_definitions(render_bench PRIVATE QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}")
add_dependencies(render_bench quorvel_page)
