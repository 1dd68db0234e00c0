# quorvel_check_pot_sources(ROOT LIST): fails when a C++ file of the shell's
# folders (QUORVEL_POT_FOLDERS) marks a string with _() or N_() and is not in
# LIST (paths relative to ROOT), or when LIST names a file that is gone. Run at
# configure time and again by the translations test, since a mark added to a
# file already there does not configure the build again.
function(quorvel_check_pot_sources root listed)
  set(missing)
  set(configure_depends)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(configure_depends CONFIGURE_DEPENDS)  # a new file configures again
  endif()
  foreach(folder ${QUORVEL_POT_FOLDERS})
    file(GLOB_RECURSE candidates ${configure_depends} RELATIVE ${root}
      ${root}/${folder}/*.cpp ${root}/${folder}/*.h)
    foreach(candidate ${candidates})
      file(STRINGS ${root}/${candidate} marks REGEX "(^|[^A-Za-z0-9_])N?_\\(")
      list(FIND listed ${candidate} at)
      if(marks AND at EQUAL -1)
        list(APPEND missing ${candidate})
      endif()
    endforeach()
  endforeach()
  foreach(source ${listed})
    if(NOT EXISTS ${root}/${source})
      message(FATAL_ERROR "po/CMakeLists.txt lists ${source}, which does not exist")
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" " " missing "${missing}")
    message(FATAL_ERROR "These sources mark strings for translation but are not in "
                        "po/CMakeLists.txt's pot_sources: ${missing}")
  endif()
endfunction()
