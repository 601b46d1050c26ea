# A user's own project, configured outside both trees with an installed
# kit's toolchain file (kit_test.sh copies it out as CMakeLists.txt): a C program bound to
# inflib.mod through target_link_libraries, a C++ program, and CTest running
# both through quoll-run.
cmake_minimum_required(VERSION 3.20)
project(kit_user LANGUAGES C CXX)
enable_testing()

add_executable(inflate zcat_inflate.c)
target_link_libraries(inflate inflib)
add_executable(cxx_runtime cxx_runtime.cpp)

add_test(NAME inflate COMMAND inflate)
set_tests_properties(inflate PROPERTIES PASS_REGULAR_EXPRESSION "inflib.mod decompressed this text")
add_test(NAME cxx_runtime COMMAND cxx_runtime)
set_tests_properties(cxx_runtime PROPERTIES
  PASS_REGULAR_EXPRESSION "main returns 5\natexit handler two\natexit handler one\ndestroy local static")
