# Bash completions, each kept beside its program's sources.
include(GNUInstallDirs)
set(QUORVEL_COMPLETIONS
  quorvel=${PROJECT_SOURCE_DIR}/cli/quorvel.bash
  quorvel-messages=${PROJECT_SOURCE_DIR}/messages/tools/quorvel-messages.bash
  ostrevo-models=${PROJECT_SOURCE_DIR}/models/tools/ostrevo-models.bash)
foreach(entry ${QUORVEL_COMPLETIONS})
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 command)
  list(GET parts 1 file)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${command})
endforeach()
