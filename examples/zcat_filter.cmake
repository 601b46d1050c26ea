cmake_minimum_required(VERSION 3.20)
# zcat as a filter under quoll-run --filter: standard output must hold the
# inflated bytes and nothing else (the host's gzip says what they are), and
# the console text (the module banners) must have gone to standard error.
execute_process(COMMAND ${QUOLL_RUN} --filter ${ZCAT} - INPUT_FILE ${INPUT} OUTPUT_FILE ${OUT}
  ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quoll-run --filter zcat.exe - < ${INPUT}: status ${status}\n${err}")
endif()
execute_process(COMMAND ${GZIP} -dc INPUT_FILE ${INPUT} OUTPUT_FILE ${OUT}.want RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GZIP} -dc < ${INPUT}: status ${status}")
endif()
file(SHA256 ${OUT} got)
file(SHA256 ${OUT}.want want)
if(NOT got STREQUAL want)
  file(READ ${OUT} text)
  message(FATAL_ERROR "standard output is not the inflated data:\n${text}")
endif()
if(NOT err MATCHES "^Quoll Standard C Library\\.\nZLIB version")
  message(FATAL_ERROR "the banners did not go to standard error:\n${err}")
endif()
