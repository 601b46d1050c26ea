# qsh greets a piped session with the banner it shows on a terminal (the
# terminal test waits for README's line), and README.md shows that banner.
execute_process(COMMAND ${QUOLL_RUN} --root ${ROOT} ${PROGRAM} INPUT_FILE ${INPUT}
  OUTPUT_VARIABLE out RESULT_VARIABLE status)
string(REGEX MATCH "qsh, the Quoll shell[^\n]*" piped "${out}")
file(STRINGS ${README} readme REGEX "^qsh, the Quoll shell")
if(NOT piped)
  message(FATAL_ERROR "no banner in the piped session (status ${status}):\n${out}")
endif()
if(NOT readme STREQUAL piped)
  message(FATAL_ERROR "README.md shows the banner\n  ${readme}\nbut a piped qsh prints\n  ${piped}")
endif()
