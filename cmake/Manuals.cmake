# Manual pages, written at build time by help2man from each program's own
# --help and --version, so the pages never drift from the programs.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
include(GNUInstallDirs)
set(QUORVEL_MAN_DIR ${CMAKE_BINARY_DIR}/man CACHE INTERNAL "")
file(MAKE_DIRECTORY ${QUORVEL_MAN_DIR})
add_custom_target(quorvel_manuals ALL)

# quorvel_manual(TARGET NAME "one-line description")
function(quorvel_manual target name description)
  set(page ${QUORVEL_MAN_DIR}/${name}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN} -DGZIP=${GZIP}
            -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${name} "-DDESCRIPTION=${description}"
            -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/help2man.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/help2man.cmake
    COMMENT "Manual page ${name}(1)"
    VERBATIM)
  add_custom_target(${name}_manual DEPENDS ${page})
  add_dependencies(quorvel_manuals ${name}_manual)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
