# Replies through the real application, the real llama-server in the bundle and
# a tiny model in the temporary home's store.
quorvel_test(e2e_replies_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/RepliesAppTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppFixture.cpp
  LIBS agent_test_support ostrevo_models
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_replies_tests quorvel Quorvel quorvel_page)
target_compile_definitions(e2e_replies_tests PRIVATE
  QUORVEL_LLAMA_CPP_DIR="${QUORVEL_LLAMA_CPP_DIR}")
if(TARGET llama_server_helper)
  add_dependencies(e2e_replies_tests llama_server_helper)
endif()
