# The reader tests run the real quorvel-messages from the bundle's Helpers/.
if(TARGET messages_tests AND TARGET quorvel-messages)
  add_dependencies(messages_tests quorvel-messages)
endif()
