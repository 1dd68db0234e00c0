# The editor's import and typing waits in the real page with the real
# Messages bridge, against the bare bridge read and the next frame.
if(TARGET quorvel_imessage AND TARGET quorvel_fixtures)
  quorvel_page_bench(editor_bench EditorBench.cpp quorvel_imessage quorvel_fixtures)
endif()
