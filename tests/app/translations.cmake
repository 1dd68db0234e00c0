# The shell's catalogs: every marked string in the template and translated.
add_test(NAME translations.catalogs_complete
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/translations-check
    -DXGETTEXT=${XGETTEXT} -DMSGCMP=${MSGCMP} -DMSGFMT=${MSGFMT}
    -DSOURCE_LIST=${PROJECT_BINARY_DIR}/po/pot-sources.txt
    -P ${PROJECT_SOURCE_DIR}/po/check-translations.cmake)
# The menus and the consent alert with the German catalog.
quorvel_test(quorvel_menu_translation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MenuTranslationTest.cpp
  LIBS quorvel_app)
add_dependencies(quorvel_menu_translation_tests quorvel_translations)
