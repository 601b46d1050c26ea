# The target tree: ulib.mod, inflib.mod, import libraries, the program
# start-up object and the guest test programs. Always rebuilt (it is fast and
# its own make decides what is stale), so edits under ulib/ etc. reach the
# host tests without a reconfigure.
include(ExternalProject)
set(QUOLL_MOD_DIR ${CMAKE_BINARY_DIR}/mod)
set(QUOLL_SDK_LIB_DIR ${CMAKE_BINARY_DIR}/sdk/lib)
# What every program is linked with: a change to any of them relinks the
# programs of the host tree and the examples.
set(QUOLL_KIT_LINK_FILES ${QUOLL_SDK_LIB_DIR}/crt0.o ${QUOLL_SDK_LIB_DIR}/libquollcxx.a
  ${QUOLL_SDK_LIB_DIR}/libulib.a ${QUOLL_SDK_LIB_DIR}/libinflib.a
  ${QUOLL_SDK_LIB_DIR}/stdc/libc.a ${QUOLL_SDK_LIB_DIR}/stdc/libm.a ${QUOLL_SDK_LIB_DIR}/stdc/libulib.a)

if(QUOLL_TARGET_FROM)
  # Another tree's target side (see cmake/Newlib.cmake): brought up to date
  # there, then what differs is copied into this tree's mod/ and sdk/lib/,
  # so that quoll-run, quoll-cc and the harness of this tree find it where
  # they always do.
  add_custom_target(quoll_target
    COMMAND ${CMAKE_COMMAND} --build ${QUOLL_TARGET_FROM} --target quoll_target
    COMMAND ${CMAKE_COMMAND} -DFROM=${QUOLL_TARGET_FROM} -DTO=${CMAKE_BINARY_DIR}
      -P ${CMAKE_SOURCE_DIR}/cmake/CopyTarget.cmake
    BYPRODUCTS ${QUOLL_KIT_LINK_FILES} ${QUOLL_MOD_DIR}/ulib.mod ${QUOLL_MOD_DIR}/inflib.mod
    COMMENT "The target side of ${QUOLL_TARGET_FROM}"
    USES_TERMINAL VERBATIM)
  return()
endif()

ExternalProject_Add(quoll_target
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/target
  BINARY_DIR ${CMAKE_BINARY_DIR}/target
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DQUOLL_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DQUOLL_MOD_DIR=${QUOLL_MOD_DIR}
    -DQUOLL_SDK_LIB_DIR=${QUOLL_SDK_LIB_DIR}
    -DQUOLL_CC=${CMAKE_BINARY_DIR}/bin/quoll-cc
    -DQUOLL_NEWLIB_DIR=${QUOLL_NEWLIB_DIR}
    -DQUOLL_STDC_PREBUILT=${QUOLL_STDC_PREBUILT}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${QUOLL_KIT_LINK_FILES}
  USES_TERMINAL_BUILD ON)
