# newlib's sources for the standard C library of --std-c programs
# (sdk/stdc/), unpacked from Debian's newlib-source at configure time: only
# newlib's libc and libm folders and its licence, into build/sdk/stdc/newlib.
#
# QUOLL_STDC_FROM names another build tree of this project whose newlib is
# used as it is, neither unpacked nor compiled again (the sanitizer tree
# takes the normal tree's: the library is target code, the same in both).
set(QUOLL_NEWLIB_TARBALL /usr/src/newlib/newlib-3.3.0.tar.xz CACHE FILEPATH
  "newlib's source tarball (Debian's newlib-source package)")
set(QUOLL_STDC_FROM "" CACHE PATH "a build tree whose newlib to use instead of building one")

if(QUOLL_STDC_FROM)
  set(QUOLL_NEWLIB_DIR ${QUOLL_STDC_FROM}/sdk/stdc/newlib)
  set(QUOLL_STDC_PREBUILT ${QUOLL_STDC_FROM}/sdk/lib/stdc)
  if(NOT EXISTS ${QUOLL_NEWLIB_DIR}/libc/include/stdio.h)
    message(FATAL_ERROR "QUOLL_STDC_FROM=${QUOLL_STDC_FROM} has no newlib (build that tree first)")
  endif()
else()
  set(QUOLL_NEWLIB_DIR ${CMAKE_BINARY_DIR}/sdk/stdc/newlib)
  set(QUOLL_STDC_PREBUILT "")
  if(NOT EXISTS ${QUOLL_NEWLIB_TARBALL})
    message(FATAL_ERROR "newlib's sources are missing: ${QUOLL_NEWLIB_TARBALL}\n"
      "Install Debian's newlib-source (bash scripts/install-deps.sh does) or set QUOLL_NEWLIB_TARBALL.")
  endif()
  set(_stamp ${QUOLL_NEWLIB_DIR}/.unpacked-from)
  set(_have "")
  if(EXISTS ${_stamp})
    file(READ ${_stamp} _have)
  endif()
  if(NOT _have STREQUAL QUOLL_NEWLIB_TARBALL)
    set(_tmp ${CMAKE_BINARY_DIR}/sdk/stdc/unpack)
    file(REMOVE_RECURSE ${_tmp} ${QUOLL_NEWLIB_DIR})
    file(ARCHIVE_EXTRACT INPUT ${QUOLL_NEWLIB_TARBALL} DESTINATION ${_tmp}
      PATTERNS "*/newlib/libc" "*/newlib/libm" "*/COPYING.NEWLIB")
    file(GLOB _top ${_tmp}/*/newlib)
    if(NOT _top)
      message(FATAL_ERROR "${QUOLL_NEWLIB_TARBALL} holds no newlib/ folder")
    endif()
    file(RENAME ${_top} ${QUOLL_NEWLIB_DIR})
    file(GLOB _license ${_tmp}/*/COPYING.NEWLIB)
    file(RENAME ${_license} ${QUOLL_NEWLIB_DIR}/COPYING.NEWLIB)
    file(REMOVE_RECURSE ${_tmp})
    file(WRITE ${_stamp} ${QUOLL_NEWLIB_TARBALL})
  endif()
endif()
