# The target tree: ulib.mod, inflib.mod, import libraries, the program
# start-up object and the guest test programs. Always rebuilt (it is fast and
# its own make decides what is stale), so edits under ulib/ etc. reach the
# host tests without a reconfigure.
include(ExternalProject)
set(QUOLL_MOD_DIR ${CMAKE_BINARY_DIR}/mod)
set(QUOLL_SDK_LIB_DIR ${CMAKE_BINARY_DIR}/sdk/lib)
ExternalProject_Add(quoll_target
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/target
  BINARY_DIR ${CMAKE_BINARY_DIR}/target
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DQUOLL_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DQUOLL_MOD_DIR=${QUOLL_MOD_DIR}
    -DQUOLL_SDK_LIB_DIR=${QUOLL_SDK_LIB_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
