# Fault reports: with -g (faults_g.exe) the first line and each frame of the
# backtrace name file:line, the callers' lines those of their calls (found
# by the "line:" comments of faults.c); without -g (faults.exe) the frames
# still name module!symbol+offset; hostile frame pointers end the walk
# with a reason; --brief-faults leaves the one line.
# A line tool that hangs is stopped and the report says so.
#   -DQUOLL_RUN=... -DDIR=<folder of both programs> -DSOURCE=faults.c
#   -DWORK=<scratch folder>
file(STRINGS "${SOURCE}" src)
set(n 0)
foreach(l IN LISTS src)
  math(EXPR n "${n} + 1")
  if(l MATCHES "/\\* line: ([a-z_ ]+) \\*/")
    string(REPLACE " " "_" key "${CMAKE_MATCH_1}")
    set(line_${key} ${n})
  endif()
endforeach()

set(failures "")
# run(NAME PROGRAM MODE OPTIONS...) leaves stderr in `err`.
function(run name program mode)
  execute_process(COMMAND ${QUOLL_RUN} ${ARGN} ${DIR}/${program} ${mode}
    OUTPUT_VARIABLE out ERROR_VARIABLE e RESULT_VARIABLE status)
  if(NOT status STREQUAL "255")
    set(failures "${failures}${name}: exit status ${status}, expected 255\n${e}\n" PARENT_SCOPE)
  endif()
  set(err "${e}" PARENT_SCOPE)
endfunction()
# expect(NAME REGEX...): each regex must match stderr; refuse: none may.
function(expect name)
  foreach(re IN LISTS ARGN)
    if(NOT err MATCHES "${re}")
      string(APPEND failures "${name}: no match for ${re} in\n${err}\n")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
function(refuse name)
  foreach(re IN LISTS ARGN)
    if(err MATCHES "${re}")
      string(APPEND failures "${name}: unexpected ${re} in\n${err}\n")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(at "\\) at [^\n]*faults\\.c:")
set(h "0x[0-9a-f]+")

run(deep faults_g.exe deep)
expect(deep
  "faulted: read of unmapped memory at address 0x00000000, eip ${h} \\(faults_g\\.exe!deep\\+${h}${at}${line_deep}\n"
  "  registers: eax ${h}  ebx ${h}  ecx ${h}  edx ${h}\n +esi ${h}  edi ${h}  ebp ${h}  esp ${h}\n +eip ${h}  eflags ${h}"
  "  backtrace:\n    #0 ${h} \\(faults_g\\.exe!deep\\+${h}${at}${line_deep}\n"
  "\n    #1 ${h} \\(faults_g\\.exe!middle\\+${h}${at}${line_middle}\n"
  "\n    #2 ${h} \\(faults_g\\.exe!outer\\+${h}${at}${line_outer}\n"
  "\n    #3 ${h} \\(faults_g\\.exe!main\\+${h}${at}${line_main_deep}\n"
  "\n    #4 ${h} \\(faults_g\\.exe!start_main\\+${h}\\)\n")
refuse(deep "the walk ends" "no source lines")

run(ulib faults_g.exe ulib)
expect(ulib
  "faulted: read of unmapped memory at address 0x00000010, eip ${h} \\(ulib\\.mod!strlen\\+${h}\\)\n"
  "\n    #0 ${h} \\(ulib\\.mod!strlen\\+${h}\\)\n"
  "\n    #1 ${h} \\(faults_g\\.exe!measure\\+${h}${at}${line_measure}\n"
  "\n    #2 ${h} \\(faults_g\\.exe!name_length\\+${h}${at}${line_name_length}\n"
  "\n    #3 ${h} \\(faults_g\\.exe!main\\+${h}${at}${line_main_ulib}\n")

run(nodebug faults.exe deep)
expect(nodebug
  "faulted: read of unmapped memory at address 0x00000000, eip ${h} \\(faults\\.exe!deep\\+${h}\\)\n"
  "\n    #1 ${h} \\(faults\\.exe!middle\\+${h}\\)\n"
  "\n    #2 ${h} \\(faults\\.exe!outer\\+${h}\\)\n"
  "\n    #3 ${h} \\(faults\\.exe!main\\+${h}\\)\n")
refuse(nodebug "faults\\.c:")

run(loop faults_g.exe loop)
expect(loop "\n    #0 ${h} \\(faults_g\\.exe!fault_with_frame\\+"
  "\n    \\(the walk ends: the frame pointer ${h} does not climb the stack\\)\n")
refuse(loop "#3 ")

run(unmapped faults_g.exe unmapped)
expect(unmapped "\n    #0 ${h} \\(faults_g\\.exe!fault_with_frame\\+"
  "\n    \\(the walk ends: the frame pointer 0xfff00000 is not in mapped memory\\)\n")
refuse(unmapped "#1 ")

run(brief faults_g.exe deep --brief-faults)
expect(brief "faulted: read of unmapped memory at address 0x00000000, eip ${h} \\(faults_g\\.exe!deep\\+${h}${at}${line_deep}\n")
refuse(brief "registers:" "backtrace:")

# A stand-in addr2line that never answers, first on PATH.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/i686-w64-mingw32-addr2line" "#!/bin/sh\nexec /bin/sleep 60\n")
file(CHMOD "${WORK}/i686-w64-mingw32-addr2line" PERMISSIONS OWNER_READ OWNER_EXECUTE)
set(QUOLL_RUN_SAVED "${QUOLL_RUN}")
set(QUOLL_RUN ${CMAKE_COMMAND} -E env "PATH=${WORK}:$ENV{PATH}" ${QUOLL_RUN_SAVED})
string(TIMESTAMP t0 "%s")
run(hung faults_g.exe deep)
string(TIMESTAMP t1 "%s")
set(QUOLL_RUN "${QUOLL_RUN_SAVED}")
math(EXPR took "${t1} - ${t0}")
expect(hung "faulted: read of unmapped memory at address 0x00000000, eip ${h} \\(faults_g\\.exe!deep\\+${h}\\)\n"
  "\n  \\(no source lines: i686-w64-mingw32-addr2line took too long or printed too much; stopped\\)\n")
if(took GREATER 20)
  string(APPEND failures "hung: the report took ${took} s\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
