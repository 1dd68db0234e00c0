# Unit tests of the Messages library: every *Test.cpp here, one executable.
file(GLOB messages_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
if(messages_test_sources)
  quorvel_test(messages_tests SOURCES ${messages_test_sources} LIBS quorvel_messages $<TARGET_NAME_IF_EXISTS:quorvel_fixtures>)
endif()
