# The agent's "add" to a 2,000-message conversation against an add to a
# 1-message one, in the real page with storage on disk.
if(TARGET quorvel_imessage AND TARGET quorvel_fixtures)
  quorvel_page_bench(agent_add_bench AgentAddBench.cpp quorvel_imessage quorvel_fixtures)
endif()
