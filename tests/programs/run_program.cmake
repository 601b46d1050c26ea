# Runs PROGRAM under quoll-run and compares its console text with
# EXPECT_FILE and its exit status with STATUS.
execute_process(COMMAND ${QUOLL_RUN} ${RUN_OPTIONS} ${PROGRAM} ${ARGS}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ ${EXPECT_FILE} want)
if(NOT out STREQUAL want)
  message(FATAL_ERROR "console text differs\n--- expected\n${want}\n--- got\n${out}\n--- stderr\n${err}")
endif()
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\n--- stderr\n${err}")
endif()
