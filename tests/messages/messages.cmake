# Unit tests of the Messages library: every *Test.cpp here, one executable.
file(GLOB messages_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
if(messages_test_sources)
  # The statement-equivalence cases run thousands of requests through both the
  # reader and the reference statements; on a loaded machine one takes about
  # 100 s under the sanitizers, so the limit is a hang guard well above that.
  quorvel_test(messages_tests SOURCES ${messages_test_sources}
    LIBS quorvel_messages $<TARGET_NAME_IF_EXISTS:quorvel_fixtures> TIMEOUT 600)
endif()
