# The self-updater against an HTTPS server on 127.0.0.1 (the models tests'
# file server and per-run CA), with real archives, signatures and installs.
# libarchive writes the hostile archives that tar would only make from real
# device nodes and links.
pkg_check_modules(UPDATES_TEST_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
quorvel_test(quorvel_updates_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdatesTest.cpp
  LIBS quorvel_launch ostrevo_models PkgConfig::UPDATES_TEST_ARCHIVE)
