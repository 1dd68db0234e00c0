# The conventions the three command-line tools share, on the real programs.
quorvel_test(tool_convention_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ToolConventionsTest.cpp
  LIBS agent_test_support)
add_dependencies(tool_convention_tests quorvel quorvel-messages ostrevo-models)
