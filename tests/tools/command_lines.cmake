# The binaries' own command lines: quoll-run refuses a bad option value with
# one line (and a pointer to --help) and status 2; quoll-cc's help, with
# --help and with no arguments, is its text and ends with its last sentence.
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${QUOLL_RUN} --sound-dir ${WORK}/none prog.exe
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(want "quoll-run: --sound-dir ${WORK}/none: no such directory\nTry 'quoll-run --help'.\n")
if(NOT status EQUAL 2 OR NOT err STREQUAL want OR NOT out STREQUAL "")
  message(FATAL_ERROR "quoll-run --sound-dir ${WORK}/none: status ${status}\n--- stderr\n${err}--- expected\n${want}")
endif()

foreach(args "--help" "")
  execute_process(COMMAND ${QUOLL_CC} ${args} OUTPUT_VARIABLE out RESULT_VARIABLE status)
  string(REGEX MATCH "[^\n]*\n$" last "${out}")
  if(NOT status EQUAL 0 OR NOT last STREQUAL "man quoll-cc). --version names the kit and the compiler.\n")
    message(FATAL_ERROR "quoll-cc ${args}: status ${status}, last line: ${last}--- output\n${out}")
  endif()
endforeach()
