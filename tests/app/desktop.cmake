# The desktop entry and the AppStream metainfo, checked by the freedesktop
# tools themselves, and the ids the files share.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
find_program(APPSTREAMCLI appstreamcli REQUIRED)
add_test(NAME desktop_file_validates
  COMMAND ${DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/app/com.ostrevo.quorvel.mac.desktop)
add_test(NAME metainfo_validates COMMAND ${APPSTREAMCLI} validate --no-net --pedantic ${QUORVEL_METAINFO})
# desktop-file-validate prints its complaints and still exits 0 for hints.
set_tests_properties(desktop_file_validates PROPERTIES FAIL_REGULAR_EXPRESSION "error|warning|hint")

quorvel_test(quorvel_desktop_file_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopFilesTest.cpp
  LIBS quorvel_core)
target_include_directories(quorvel_desktop_file_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(quorvel_desktop_file_tests PRIVATE
  QUORVEL_METAINFO="${QUORVEL_METAINFO}"
  QUORVEL_BUILD_SERVICES_DIR="${QUORVEL_BUILD_SERVICES_DIR}")
