# Run by the tests: collects the marked strings afresh and fails when the
# committed quorvel.pot lacks one, or a translation lacks or breaks one.
# -DSOURCE_DIR= -DWORK_DIR= -DXGETTEXT= -DMSGCMP= -DMSGFMT= -DSOURCE_LIST=file
include(${SOURCE_DIR}/po/xgettext-args.cmake)
include(${SOURCE_DIR}/po/check-pot-sources.cmake)
file(STRINGS ${SOURCE_LIST} SOURCES)
quorvel_check_pot_sources(${SOURCE_DIR} "${SOURCES}")
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${XGETTEXT} ${QUORVEL_POT_ARGS} -o ${WORK_DIR}/fresh.pot ${SOURCES}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed: ${err}")
endif()
set(failures 0)
# Every collected msgid must be in the committed template...
execute_process(
  COMMAND ${MSGCMP} --use-untranslated ${SOURCE_DIR}/po/quorvel.pot ${WORK_DIR}/fresh.pot
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(SEND_ERROR "po/quorvel.pot is missing strings marked in the code "
                     "(regenerate it with po/update-pot):\n${err}")
  math(EXPR failures "${failures} + 1")
endif()
# ...and translated, with the same placeholders, in every language.
file(GLOB po_files ${SOURCE_DIR}/po/*.po)
if(NOT po_files)
  message(SEND_ERROR "no translations in po/")
endif()
foreach(po ${po_files})
  execute_process(COMMAND ${MSGCMP} ${po} ${WORK_DIR}/fresh.pot
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${po} lacks translations:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
  execute_process(COMMAND ${MSGFMT} --check --statistics -o /dev/null ${po}
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR err MATCHES "fuzzy|untranslated")
    message(SEND_ERROR "${po} does not compile cleanly:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} translation check(s) failed")
endif()
