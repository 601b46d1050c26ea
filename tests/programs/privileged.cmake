# Runs PROGRAM (privileged.c) once for each case of the table below under
# QUOLL_RUN: each run must print the case's name, end with status 255 and a
# fault report naming the instruction, and never reach the line after it.
set(cases
  "mov_from_cr0|general protection fault (privileged instruction: mov eax, cr0)"
  "mov_to_cr3|general protection fault (privileged instruction: mov cr3, eax)"
  "mov_to_dr0|general protection fault (privileged instruction: mov dr0, eax)"
  "mov_to_dr7|general protection fault (privileged instruction: mov dr7, eax)"
  "mov_from_dr6|general protection fault (privileged instruction: mov eax, dr6)"
  "lgdt|general protection fault (privileged instruction: lgdt [esp])"
  "lidt|general protection fault (privileged instruction: lidt [esp])"
  "ltr|general protection fault (privileged instruction: ltr ax)"
  "lldt|general protection fault (privileged instruction: lldt ax)"
  "hlt|general protection fault (privileged instruction: hlt)"
  "cli|general protection fault (privileged instruction: cli)"
  "sti|general protection fault (privileged instruction: sti)"
  "clts|general protection fault (privileged instruction: clts)"
  "int51|general protection fault (int 0x51: no kernel gate at that vector)"
  "ports|read from I/O port 0x0061, which was not opened to the program")
set(failures "")
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} name)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${case}" ${from} -1 report)
  execute_process(COMMAND ${QUOLL_RUN} --ports 0x60 ${PROGRAM} ${name}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(want "Quoll Standard C Library.\n${name}\n")
  if(name STREQUAL "ports")
    string(APPEND want "port 0x60 reads C0DE\n")
  endif()
  if(NOT status STREQUAL "255")
    string(APPEND failures "${name}: exit status ${status}, expected 255\n${err}\n")
  elseif(NOT out STREQUAL want)
    string(APPEND failures "${name}: console text\n${out}\nexpected\n${want}\n")
  else()
    string(FIND "${err}" "faulted: ${report}, eip " at)
    if(at EQUAL -1)
      string(APPEND failures "${name}: no fault report \"${report}\" in\n${err}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
