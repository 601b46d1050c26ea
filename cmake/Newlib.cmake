# newlib's sources for the standard C library of --std-c programs
# (sdk/stdc/), unpacked from Debian's newlib-source at configure time: only
# newlib's libc and libm folders and its licence, into build/sdk/stdc/newlib.
#
# QUOLL_STDC_FROM names another build tree of this project whose newlib is
# used as it is, neither unpacked nor compiled again. QUOLL_TARGET_FROM goes
# further: the whole target side of that tree (ulib.mod, inflib.mod, the
# kit's libraries, newlib) is used and this tree builds none of it
# (cmake/Target.cmake). The sanitizer tree takes the normal tree's: it is
# i686 code that the host's sanitizers never see, the same in both trees.
set(QUOLL_NEWLIB_TARBALL /usr/src/newlib/newlib-3.3.0.tar.xz CACHE FILEPATH
  "newlib's source tarball (Debian's newlib-source package)")
set(QUOLL_STDC_FROM "" CACHE PATH "a build tree whose newlib to use instead of building one")
# (Its first value may also come from the environment, for the fuzz tree
# that scripts/fuzz.sh configures when it is run alone.)
set(QUOLL_TARGET_FROM "$ENV{QUOLL_TARGET_FROM}" CACHE PATH
  "a build tree whose target side (modules, kit libraries, newlib) to use instead of building one")

if(QUOLL_TARGET_FROM)
  if(NOT EXISTS ${QUOLL_TARGET_FROM}/CMakeCache.txt)
    message(FATAL_ERROR "QUOLL_TARGET_FROM=${QUOLL_TARGET_FROM} is not a configured build tree")
  endif()
  get_filename_component(_from_tree "${QUOLL_TARGET_FROM}" REALPATH)
  get_filename_component(_our_tree "${CMAKE_BINARY_DIR}" REALPATH)
  if(_from_tree STREQUAL _our_tree)
    message(FATAL_ERROR "QUOLL_TARGET_FROM=${QUOLL_TARGET_FROM} is this tree itself")
  endif()
  load_cache(${QUOLL_TARGET_FROM} READ_WITH_PREFIX _from_ CMAKE_HOME_DIRECTORY QUOLL_TARGET_FROM)
  get_filename_component(_from_src "${_from_CMAKE_HOME_DIRECTORY}" REALPATH)
  get_filename_component(_our_src "${CMAKE_SOURCE_DIR}" REALPATH)
  if(NOT _from_src STREQUAL _our_src)
    message(FATAL_ERROR "QUOLL_TARGET_FROM=${QUOLL_TARGET_FROM} is a build tree of ${_from_CMAKE_HOME_DIRECTORY}, "
      "not of ${CMAKE_SOURCE_DIR}")
  endif()
  if(_from_QUOLL_TARGET_FROM)
    message(FATAL_ERROR "QUOLL_TARGET_FROM=${QUOLL_TARGET_FROM} takes its own target side from another tree: "
      "name that one")
  endif()
  set(QUOLL_STDC_FROM ${QUOLL_TARGET_FROM})
endif()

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
