# Address-book loading against real Evolution services on a private bus. A
# separate executable (its name is outside the *Test.cpp glob) because it runs
# with full stack unwinding to match a leak inside the service client library.
if(TARGET quorvel_messages)
  quorvel_test(contacts_evolution_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EvolutionBooksTests.cpp
    LIBS quorvel_messages)
endif()
