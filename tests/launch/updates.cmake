# The self-updater against an HTTPS server on 127.0.0.1 (the models tests'
# file server and per-run CA), with real archives, signatures and installs.
quorvel_test(quorvel_updates_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdatesTest.cpp
  LIBS quorvel_launch ostrevo_models)
