# Runs one program on the host and in the stand-in, each in a fresh
# directory of its own (Quoll's "/" for the stand-in's run) prepared alike,
# and compares standard output, exit status and the files named; the host
# run's standard error must appear in the stand-in's (whose standard error
# also carries the console's text under --filter).
#   cmake -DQUOLL_RUN= -DPROGRAM=x.exe -DHOST=host_x -DGZIP= -DPYTHON= -DWORK=dir -DCASES=gun -P compare.cmake
foreach(v QUOLL_RUN PROGRAM HOST WORK CASES)
  if(NOT ${v})
    message(FATAL_ERROR "compare: ${v} not given")
  endif()
endforeach()

set(_failures "")

# compare_case(NAME ARGS a b INPUT file FILES f g): PREPARE_<set> was run in
# both directories before.
function(compare_case name)
  cmake_parse_arguments(C "" "INPUT" "ARGS;FILES" ${ARGN})
  foreach(side host quoll)
    set(dir ${WORK}/${name}/${side})
    set(in)
    if(C_INPUT)
      set(in INPUT_FILE ${dir}/${C_INPUT})
    endif()
    if(side STREQUAL host)
      set(cmd ${HOST} ${C_ARGS})
    else()
      set(cmd ${QUOLL_RUN} --filter --root ${dir} ${PROGRAM} ${C_ARGS})
    endif()
    execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${dir} ${in}
      OUTPUT_FILE ${WORK}/${name}/${side}.out ERROR_VARIABLE err_${side} RESULT_VARIABLE rc_${side}
      TIMEOUT 60)
  endforeach()
  set(msg "")
  if(NOT rc_host STREQUAL rc_quoll)
    string(APPEND msg "  exit status: host ${rc_host}, Quoll ${rc_quoll}\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name}/host.out ${WORK}/${name}/quoll.out
    RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    string(APPEND msg "  standard output differs: diff ${WORK}/${name}/host.out ${WORK}/${name}/quoll.out\n")
  endif()
  string(FIND "${err_quoll}" "${err_host}" at)
  if(at EQUAL -1)
    string(APPEND msg "  standard error: host [${err_host}], Quoll [${err_quoll}]\n")
  endif()
  foreach(f ${C_FILES})
    set(h ${WORK}/${name}/host/${f})
    set(q ${WORK}/${name}/quoll/${f})
    if(NOT EXISTS ${h} OR NOT EXISTS ${q})
      string(APPEND msg "  file ${f} is missing on one side (${h}, ${q})\n")
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${h} ${q} RESULT_VARIABLE same)
    if(NOT same EQUAL 0)
      string(APPEND msg "  file ${f} differs: cmp ${h} ${q}\n")
    endif()
  endforeach()
  if(msg)
    set(_failures "${_failures}case ${name} (${C_ARGS}):\n${msg}" PARENT_SCOPE)
  endif()
endfunction()

# prepare(NAME): a fresh pair of directories; with gzip files when asked.
function(prepare name)
  cmake_parse_arguments(P "GZIP" "" "" ${ARGN})
  foreach(side host quoll)
    set(dir ${WORK}/${name}/${side})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    if(P_GZIP)
      file(GLOB inputs ${WORK}/inputs/*)
      file(COPY ${inputs} DESTINATION ${dir})
    endif()
  endforeach()
endfunction()

# The gzip inputs, made by the host's gzip now: binary data (the program
# itself) at two levels, text, two members in one file, an empty file, a
# truncated file and one with garbage after its end.
function(gzip_inputs dir)
  file(COPY_FILE ${PROGRAM} ${dir}/binary)
  set(text "")
  foreach(i RANGE 1 3000)
    math(EXPR sq "${i} * ${i}")
    string(APPEND text "line ${i}: ${sq} the quick brown fox jumps over the lazy dog\n")
  endforeach()
  file(WRITE ${dir}/text "${text}")
  file(WRITE ${dir}/empty "")
  foreach(pair "binary;-9" "text;-1" "empty;-6")
    list(GET pair 0 f)
    list(GET pair 1 level)
    execute_process(COMMAND ${GZIP} ${level} -n -c ${f} WORKING_DIRECTORY ${dir} OUTPUT_FILE ${dir}/${f}.gz
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "compare: ${GZIP} ${f} failed")
    endif()
  endforeach()
  # Joined, cut and padded byte for byte.
  execute_process(COMMAND ${PYTHON} -c [=[
import sys
d = sys.argv[1]
text = open(d + "/text.gz", "rb").read()
binary = open(d + "/binary.gz", "rb").read()
open(d + "/two.gz", "wb").write(text + text)
open(d + "/cut.gz", "wb").write(binary[: len(binary) // 2])
open(d + "/garbage.gz", "wb").write(text + b"\0\0\xca\xfe")
]=] ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compare: making the joined and cut gzip files failed")
  endif()
endfunction()

if(CASES STREQUAL "gun")
  file(REMOVE_RECURSE ${WORK}/inputs)
  file(MAKE_DIRECTORY ${WORK}/inputs)
  gzip_inputs(${WORK}/inputs)
endif()

if(CASES STREQUAL "behaviours")
  prepare(table)
  compare_case(table)
elseif(CASES STREQUAL "gun")
  # From standard input to standard output.
  foreach(f binary text two empty cut garbage)
    prepare(stdin_${f} GZIP)
    compare_case(stdin_${f} INPUT ${f}.gz)
  endforeach()
  # Files named: gun writes NAME from NAME.gz.
  prepare(files GZIP)
  compare_case(files ARGS binary.gz text.gz FILES binary text)
  prepare(test_only GZIP)
  compare_case(test_only ARGS -t binary.gz two.gz cut.gz)
  prepare(missing GZIP)
  compare_case(missing ARGS nothere.gz plain)
elseif(CASES STREQUAL "enough")
  foreach(args "30;8;5" "150;9;10" "286;9;7" "2;1;1" "x")
    string(REPLACE ";" "_" tag "${args}")
    prepare(args_${tag})
    compare_case(args_${tag} ARGS ${args})
  endforeach()
else()
  message(FATAL_ERROR "compare: no cases called ${CASES}")
endif()

if(_failures)
  message(FATAL_ERROR "host and Quoll differ:\n${_failures}")
endif()
