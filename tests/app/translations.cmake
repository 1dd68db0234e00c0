# The shell's catalogs: every marked string in the template and translated.
add_test(NAME translations.catalogs_complete
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/translations-check
    -DXGETTEXT=${XGETTEXT} -DMSGCMP=${MSGCMP} -DMSGFMT=${MSGFMT}
    -DSOURCE_LIST=${PROJECT_BINARY_DIR}/po/pot-sources.txt
    -P ${PROJECT_SOURCE_DIR}/po/check-translations.cmake)
