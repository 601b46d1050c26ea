# get_time and delay(1500) on each clock. Virtual (the default when the
# output is not a terminal, as here): from 2000-01-01, and the delay is
# 1500 ms exactly and costs no host time, and kx_cpu_usage is 0. Real: the
# host's time, the delay takes its 1500 ms of it (and a little more for
# the busy loop after it), and kx_cpu_usage is about 0 over the delay and
# about 100 over the loop.
function(run_clock out seconds)
  string(TIMESTAMP t0 "%s")
  execute_process(COMMAND ${QUOLL_RUN} ${ARGN} ${PROGRAM}
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE status)
  string(TIMESTAMP t1 "%s")
  if(NOT status EQUAL 0 OR NOT text MATCHES "\nyear ([0-9]+) elapsed ([0-9]+) usage ([0-9]+) ([0-9]+)\n$")
    message(FATAL_ERROR "quoll-run ${ARGN}: status ${status}\n--- stdout\n${text}\n--- stderr\n${err}")
  endif()
  set(${out} "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_3};${CMAKE_MATCH_4}" PARENT_SCOPE)
  math(EXPR took "${t1} - ${t0}")
  set(${seconds} ${took} PARENT_SCOPE)
endfunction()

foreach(opts "" "--clock;virtual")
  run_clock(got took ${opts})
  if(NOT got STREQUAL "2000;1500;0;0")
    message(FATAL_ERROR "quoll-run ${opts}: year, elapsed and usage ${got}, expected 2000;1500;0;0")
  endif()
endforeach()

run_clock(got took --clock real)
list(GET got 0 year)
list(GET got 1 elapsed)
list(GET got 2 idle)
list(GET got 3 busy)
if(year LESS 2025 OR elapsed LESS 1500 OR elapsed GREATER 10000 OR took LESS 1 OR idle GREATER 10 OR busy LESS 90)
  message(FATAL_ERROR "--clock real: year ${year}, elapsed ${elapsed} ms, the run took ${took} s, "
    "usage over the delay ${idle}%, over the loop ${busy}%")
endif()
