# Unit tests of the models package: every *Test.cpp here, one executable.
file(GLOB models_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
if(models_test_sources)
  quorvel_test(models_tests SOURCES ${models_test_sources} LIBS ostrevo_models TIMEOUT 300)
endif()
