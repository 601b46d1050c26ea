# quoll-run's engine choice where the native engine cannot run (ptrace
# forbidden by NO_PTRACE) and where it can: --cpu native refuses in one
# line, --cpu auto falls back to Unicorn and says why under --verbose only.
function(run out_status out_err)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE status)
  set(${out_status} ${status} PARENT_SCOPE)
  set(${out_err} "${err}" PARENT_SCOPE)
endfunction()

run(status err ${NO_PTRACE} ${QUOLL_RUN} --cpu native ${PROGRAM})
string(REGEX MATCHALL "\n" lines "${err}")
list(LENGTH lines n)
if(NOT status EQUAL 127 OR NOT n EQUAL 1 OR NOT err MATCHES "^quoll-run: --cpu native: ptrace is not allowed here\n$")
  message(FATAL_ERROR "--cpu native without ptrace: status ${status}, stderr:\n${err}")
endif()

run(status err ${NO_PTRACE} ${QUOLL_RUN} --cpu auto --verbose ${PROGRAM})
if(NOT status EQUAL 7 OR NOT err MATCHES
   "quoll-run: CPU engine: unicorn \\(auto fell back to it: the native engine cannot run here: ptrace is not allowed here\\)\n")
  message(FATAL_ERROR "--cpu auto --verbose without ptrace: status ${status}, stderr:\n${err}")
endif()

run(status err ${NO_PTRACE} ${QUOLL_RUN} --cpu auto ${PROGRAM})
if(NOT status EQUAL 7 OR NOT err STREQUAL "")
  message(FATAL_ERROR "--cpu auto without ptrace: status ${status}, a note without --verbose:\n${err}")
endif()

run(status err ${QUOLL_RUN} --cpu unicorn --verbose ${PROGRAM})
if(NOT status EQUAL 7 OR NOT err STREQUAL "quoll-run: CPU engine: unicorn\n")
  message(FATAL_ERROR "--cpu unicorn --verbose: status ${status}, stderr:\n${err}")
endif()
