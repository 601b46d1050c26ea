# The racy program under fixed quanta, then twice under a chaos seed:
# fixed quanta never split its read from its write (the total is exact);
# a seed finds the race (less), and the same seed gives the same total.
function(total out)
  execute_process(COMMAND ${QUOLL_RUN} ${ARGN} ${PROGRAM}
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT text MATCHES "\ntotal ([0-9]+)\n$")
    message(FATAL_ERROR "quoll-run ${ARGN}: status ${status}\n--- stdout\n${text}\n--- stderr\n${err}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

total(fixed)
if(NOT fixed EQUAL 4000000)
  message(FATAL_ERROR "fixed quanta: total ${fixed}, expected 4000000")
endif()
foreach(seed 1)
  total(first --sched-seed ${seed})
  total(again --sched-seed ${seed})
  if(NOT first LESS 4000000)
    message(FATAL_ERROR "--sched-seed ${seed}: total ${first}, the race not found")
  endif()
  if(NOT again EQUAL first)
    message(FATAL_ERROR "--sched-seed ${seed}: total ${first}, then ${again} on the replay")
  endif()
  message(STATUS "--sched-seed ${seed}: total ${first}, twice")
endforeach()
