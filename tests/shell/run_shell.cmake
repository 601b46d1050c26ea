cmake_minimum_required(VERSION 3.20)
# Runs PROGRAM under quoll-run with ROOT as "/" and standard input from INPUT
# (if given), and compares its console text with EXPECT_FILE and its exit
# status with STATUS.
set(input)
if(INPUT)
  set(input INPUT_FILE ${INPUT})
endif()
execute_process(COMMAND ${QUOLL_RUN} --root ${ROOT} ${RUN_OPTIONS} ${PROGRAM} ${ARGS}
  ${input} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ ${EXPECT_FILE} want)
if(NOT out STREQUAL want)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/last.out "${out}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: console text differs (got it in last.out)\n--- expected\n${want}\n--- got\n${out}\n--- stderr\n${err}")
endif()
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit status ${status}, expected ${STATUS}\n--- stderr\n${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: unexpected text on standard error\n${err}")
endif()
