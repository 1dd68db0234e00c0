# cmake -P: writes one gzipped manual page with help2man. The page is named
# after the command people type, which for the application is its bin/ link.
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${DESCRIPTION} ${PROGRAM}
  OUTPUT_VARIABLE page RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${errors}")
endif()
get_filename_component(program ${PROGRAM} NAME)
if(NOT program STREQUAL NAME)
  string(TOUPPER ${program} from)
  string(TOUPPER ${NAME} to)
  string(REPLACE ".TH ${from} " ".TH ${to} " page "${page}")
  string(REPLACE "${program} \\- " "${NAME} \\- " page "${page}")
endif()
get_filename_component(plain ${OUTPUT} NAME_WLE)
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(WRITE ${dir}/${plain} "${page}")
execute_process(COMMAND ${GZIP} -9nf ${dir}/${plain} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${dir}/${plain} failed")
endif()
