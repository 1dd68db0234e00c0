quorvel_test(quorvel_band_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TitleBandTest.cpp
  LIBS quorvel_band)
