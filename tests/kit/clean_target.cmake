cmake_minimum_required(VERSION 3.20)
# quoll-cc's clean target: the freestanding and kit headers compile in C and
# C++ with the Quoll macros and without the Windows ones (clean_target.c),
# and every other header is refused with the compiler's "No such file"
# naming it: the C library's headers the target does not have, Windows
# headers, and compiler headers outside the freestanding language.
#   -DQUOLL_CC=... -DSOURCE=clean_target.c -DVERSION=x.y.z -DWORK=dir
string(REPLACE "." ";" v "${VERSION}")
list(GET v 0 major)
list(GET v 1 minor)
list(GET v 2 patch)
math(EXPR want "${major} * 10000 + ${minor} * 100 + ${patch}")
file(MAKE_DIRECTORY ${WORK})

foreach(case "c -std=gnu11" "c -std=c17" "c++ -std=c++17" "c++ -std=c++20")
  separate_arguments(opts UNIX_COMMAND "${case}")
  list(GET opts 0 lang)
  list(GET opts 1 std)
  execute_process(COMMAND ${QUOLL_CC} -x ${lang} ${std} -fsyntax-only -Wall -Werror
      -DQUOLL_WANT_VERSION=${want} ${SOURCE}
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} as ${lang} ${std} does not compile with quoll-cc:\n${err}")
  endif()
endforeach()

foreach(header stdio.h stdlib.h string.h errno.h ctype.h math.h time.h wchar.h windows.h
               xmmintrin.h mm_malloc.h cpuid.h unwind.h)
  file(WRITE ${WORK}/uses_${header}.c "#include <${header}>\nint x;\n")
  execute_process(COMMAND ${QUOLL_CC} -c -o ${WORK}/uses.o ${WORK}/uses_${header}.c
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "quoll-cc found <${header}>, which Quoll programs do not have")
  endif()
  if(NOT err MATCHES "${header}: No such file or directory")
    message(FATAL_ERROR "quoll-cc refused <${header}> without naming it:\n${err}")
  endif()
endforeach()
