# Makes ulib.mod's import library for --std-c programs: each ulib.mod export
# that newlib's libc.a (with the Quoll system layer) or libm.a defines as well is
# renamed NAME -> __ulib_NAME, so the program's NAME is newlib's and the
# system layer still reaches ulib.mod's. The import entry keeps the
# module's own name, which is what the loader binds.
#   cmake -DNM= -DOBJCOPY= "-DLIBS=libc.a;libm.a" -DULIB= -DOUT= -P rename-imports.cmake
foreach(v NM OBJCOPY LIBS ULIB OUT)
  if(NOT ${v})
    message(FATAL_ERROR "rename-imports: ${v} not given")
  endif()
endforeach()

function(defined_symbols archive out)
  execute_process(COMMAND ${NM} -g --defined-only ${archive}
    OUTPUT_VARIABLE _text RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "rename-imports: ${NM} ${archive} failed: ${_err}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Z] [^\n]+" _lines "${_text}")
  set(_syms)
  foreach(l ${_lines})
    string(REGEX REPLACE "^[0-9a-f]+ [A-Z] " "" _s "${l}")
    list(APPEND _syms ${_s})
  endforeach()
  set(${out} ${_syms} PARENT_SCOPE)
endfunction()

set(_libc)
foreach(lib ${LIBS})
  defined_symbols(${lib} _syms)
  list(APPEND _libc ${_syms})
endforeach()
defined_symbols(${ULIB} _ulib)
set(_map)
set(_names)
foreach(s ${_ulib})
  # A thunk is _NAME (the leading underscore of the target's C names).
  if(s MATCHES "^__imp_" OR NOT s MATCHES "^_")
    continue()
  endif()
  list(FIND _libc ${s} _at)
  if(_at EQUAL -1)
    continue()
  endif()
  string(SUBSTRING ${s} 1 -1 _name)
  string(APPEND _map "_${_name} ___ulib_${_name}\n__imp__${_name} __imp____ulib_${_name}\n")
  list(APPEND _names ${_name})
endforeach()
file(WRITE ${OUT}.renames "${_map}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.renames ${ULIB} ${OUT}
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "rename-imports: ${OBJCOPY} failed: ${_err}")
endif()
list(JOIN _names " " _shown)
message(STATUS "ulib.mod names newlib's win over: ${_shown}")
