# Pictures and videos made by the real application, read back with gdk-pixbuf
# and ffprobe.
quorvel_test(e2e_render_tests SOURCES RenderAppTest.cpp AppFixture.cpp
  LIBS agent_test_support quorvel_fixtures
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_render_tests quorvel Quorvel quorvel_page)
