# The shell's end-to-end tests: the real Quorvel executable in a test bundle
# whose dist/ is the test page of shell-page/.
set(QUORVEL_E2E_BUNDLE ${CMAKE_BINARY_DIR}/e2e-bundle)
file(GLOB_RECURSE e2e_page_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR}/shell-page
     ${CMAKE_CURRENT_LIST_DIR}/shell-page/*)
set(e2e_outputs)
foreach(file ${e2e_page_files})
  set(out ${QUORVEL_E2E_BUNDLE}/Resources/dist/${file})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/shell-page/${file} ${out}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shell-page/${file})
  list(APPEND e2e_outputs ${out})
endforeach()
# A copy, not a link: the bundle is found from the executable's real path.
add_custom_command(OUTPUT ${QUORVEL_E2E_BUNDLE}/Quorvel
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Quorvel> ${QUORVEL_E2E_BUNDLE}/Quorvel
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_RESOURCES_DIR}/info.json
          ${QUORVEL_E2E_BUNDLE}/Resources/info.json
  DEPENDS Quorvel)
add_custom_target(quorvel_e2e_bundle ALL DEPENDS ${e2e_outputs} ${QUORVEL_E2E_BUNDLE}/Quorvel)

quorvel_test(quorvel_shell_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellE2ETest.cpp ${CMAKE_CURRENT_LIST_DIR}/ShellHarness.cpp
  LIBS quorvel_core
  LABELS e2e
  TIMEOUT 240)
target_compile_definitions(quorvel_shell_e2e PRIVATE
  QUORVEL_E2E_BUNDLE_DIR="${QUORVEL_E2E_BUNDLE}")
target_include_directories(quorvel_shell_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(quorvel_shell_e2e quorvel_e2e_bundle quorvel_page)
