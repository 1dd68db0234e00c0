# Agent requests per second and median latency through the socket.
add_executable(agent_bench AgentBench.cpp)
target_link_libraries(agent_bench PRIVATE quorvel_agent)
target_compile_definitions(agent_bench PRIVATE QUORVEL_BUNDLE_DIR="${QUORVEL_BUNDLE_DIR}")
add_dependencies(agent_bench quorvel Quorvel)
