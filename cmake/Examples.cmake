# examples/ is a project of its own, built with the kit's toolchain file as a
# user's project is (the build tree's copy, share/quoll/quoll.cmake), so the
# toolchain file is used on every build. Its outputs land in build/examples/
# (root/ there is the default sandbox), and its CTest cases are part of this
# tree's.
include(ExternalProject)
set(QUOLL_EXAMPLES_DIR ${CMAKE_BINARY_DIR}/examples)
list(JOIN QUOLL_KIT_LINK_FILES "|" _kit_files)
ExternalProject_Add(quoll_examples
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/examples
  BINARY_DIR ${QUOLL_EXAMPLES_DIR}
  LIST_SEPARATOR "|"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${QUOLL_TOOLCHAIN_FILE}
    -DQUOLL_EXAMPLES_LINK_DEPENDS=${_kit_files}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS quoll_target
  USES_TERMINAL_BUILD ON)
file(WRITE ${CMAKE_BINARY_DIR}/examples-tests.cmake "subdirs(\"${QUOLL_EXAMPLES_DIR}\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/examples-tests.cmake)
