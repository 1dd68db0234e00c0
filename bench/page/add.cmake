# The agent's "add" to a 2,000-message conversation against an add to a
# 1-message one, in the real page with storage on disk.
if(TARGET quorvel_imessage AND TARGET quorvel_fixtures)
  add_executable(agent_add_bench AgentAddBench.cpp)
  target_link_libraries(agent_add_bench PRIVATE quorvel_web quorvel_imessage quorvel_fixtures)
  target_compile_definitions(agent_add_bench PRIVATE QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}")
  add_dependencies(agent_add_bench quorvel_page)
endif()
