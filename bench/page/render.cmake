# PNG and video export in the real page, against the canvas's own encoder and
# a bare VideoEncoder in the same run.
quorvel_page_bench(render_bench RenderBench.cpp)
