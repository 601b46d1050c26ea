# A user's own project, configured outside both trees with an installed
# kit's toolchain file (kit_test.sh copies it out as CMakeLists.txt): a C program bound to
# inflib.mod through target_link_libraries, a C++ program, and CTest running
# both through quoll-run. Configured with -DQUOLL_STD_C=ON it is a C
# program for a standard C library instead, built against newlib.
cmake_minimum_required(VERSION 3.20)
project(kit_user LANGUAGES C CXX)
enable_testing()

if(QUOLL_STD_C)
  add_executable(behaviours behaviours.c)
  target_link_libraries(behaviours m)
  add_test(NAME behaviours COMMAND behaviours)
  set_tests_properties(behaviours PROPERTIES
    PASS_REGULAR_EXPRESSION "fopen missing -> NULL errno=ENOENT \"No such file or directory\"")
  return()
endif()

add_executable(inflate zcat_inflate.c)
target_link_libraries(inflate inflib)
add_executable(cxx_runtime cxx_runtime.cpp)

add_test(NAME inflate COMMAND inflate)
set_tests_properties(inflate PROPERTIES PASS_REGULAR_EXPRESSION "inflib.mod decompressed this text")
add_test(NAME cxx_runtime COMMAND cxx_runtime)
set_tests_properties(cxx_runtime PROPERTIES
  PASS_REGULAR_EXPRESSION "main returns 5\natexit handler two\natexit handler one\ndestroy local static")
