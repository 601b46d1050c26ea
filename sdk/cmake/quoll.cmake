# CMake toolchain file for Quoll programs:
#
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/quoll/quoll.cmake
#
# C and C++ sources compile with quoll-cc against the kit's headers only;
# executables get the .exe suffix and link with the start-up object and
# ulib.mod's import library; target_link_libraries(prog inflib) binds
# inflib.mod as well. try_run and CTest run the programs through quoll-run
# (CMAKE_CROSSCOMPILING_EMULATOR), so add_test(NAME t COMMAND prog args)
# works as it does for host programs. The variable QUOLL is set.
#
# -DQUOLL_STD_C=ON builds the project's programs as quoll-cc --std-c does:
# against newlib's standard C headers and libraries (for C programs written
# for a standard C library) instead of <quoll.h>.
#
# Everything is found relative to this file (<prefix>/share/quoll), so the
# kit may be moved as a whole.
get_filename_component(QUOLL_KIT_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

set(CMAKE_SYSTEM_NAME Quoll)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_SYSTEM_VERSION 1)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")

option(QUOLL_STD_C "Build programs with the standard C library (quoll-cc --std-c)" OFF)
# try_compile projects (the compiler checks) are built the same way.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOLL_STD_C)
if(QUOLL_STD_C)
  set(CMAKE_C_FLAGS_INIT "--std-c")
  set(CMAKE_CXX_FLAGS_INIT "--std-c")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "--std-c")
endif()

set(CMAKE_C_COMPILER "${QUOLL_KIT_PREFIX}/bin/quoll-cc")
set(CMAKE_CXX_COMPILER "${QUOLL_KIT_PREFIX}/bin/quoll-cc")
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUOLL_KIT_PREFIX}/bin/quoll-run")
# Archives of PE objects are made with the target's binutils, which quoll-cc
# drives too.
find_program(CMAKE_AR i686-w64-mingw32-ar)
find_program(CMAKE_RANLIB i686-w64-mingw32-ranlib)
find_program(CMAKE_NM i686-w64-mingw32-nm)
find_program(CMAKE_OBJCOPY i686-w64-mingw32-objcopy)
find_program(CMAKE_OBJDUMP i686-w64-mingw32-objdump)
find_program(CMAKE_STRIP i686-w64-mingw32-strip)
find_program(CMAKE_LINKER i686-w64-mingw32-ld)

# Libraries and headers come from the kit (find_library(... inflib) finds
# lib/quoll/lib/libinflib.a), never from the host; programs the build runs
# (code generators and the like) from the host.
set(CMAKE_FIND_ROOT_PATH "${QUOLL_KIT_PREFIX}/lib/quoll")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
