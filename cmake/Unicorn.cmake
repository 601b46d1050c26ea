# Unicorn 2.1 or later. A copy unpacked by scripts/install-deps.sh into
# build/deps/unicorn comes first; otherwise a system Unicorn >= 2.1.
#
# The static library is linked when there is one (the unpacked copy has it):
# libunicorn.so carries some 150,000 relocations, which the dynamic loader
# spends more time on than quoll-run spends running a small program.
# QUOLL_UNICORN_STATIC=OFF links the shared library instead.
set(QUOLL_UNICORN_DIR "${CMAKE_SOURCE_DIR}/build/deps/unicorn/usr" CACHE PATH "Unpacked Unicorn 2.1 tree")
option(QUOLL_UNICORN_STATIC "Link Unicorn's static library when one is found" ON)
find_package(Threads REQUIRED)
if(EXISTS "${QUOLL_UNICORN_DIR}/include/unicorn/unicorn.h")
  set(_uc_libdirs "${QUOLL_UNICORN_DIR}/lib/x86_64-linux-gnu" "${QUOLL_UNICORN_DIR}/lib")
  if(QUOLL_UNICORN_STATIC)
    find_library(UNICORN_STATIC_LIB NAMES libunicorn.a PATHS ${_uc_libdirs} NO_DEFAULT_PATH)
  endif()
  file(GLOB QUOLL_BUNDLED_UNICORN_COPYRIGHT "${QUOLL_UNICORN_DIR}/share/doc/libunicorn*/copyright")
  if(QUOLL_UNICORN_STATIC AND UNICORN_STATIC_LIB)
    add_library(unicorn::unicorn STATIC IMPORTED)
    set_target_properties(unicorn::unicorn PROPERTIES
      IMPORTED_LOCATION "${UNICORN_STATIC_LIB}"
      INTERFACE_INCLUDE_DIRECTORIES "${QUOLL_UNICORN_DIR}/include"
      INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
    # Nothing to carry in the kit but the copyright (see Install.cmake).
    set(QUOLL_BUNDLED_UNICORN "")
  else()
    find_library(UNICORN_LIB NAMES unicorn PATHS ${_uc_libdirs} NO_DEFAULT_PATH REQUIRED)
    add_library(unicorn::unicorn SHARED IMPORTED)
    set_target_properties(unicorn::unicorn PROPERTIES
      IMPORTED_LOCATION "${UNICORN_LIB}"
      INTERFACE_INCLUDE_DIRECTORIES "${QUOLL_UNICORN_DIR}/include")
    get_filename_component(_uc_libdir "${UNICORN_LIB}" DIRECTORY)
    # The unpacked library is not on the loader's path: bake it into every
    # binary of the build tree. The installed kit carries its own copy (see
    # Install.cmake), found from quoll-run through $ORIGIN.
    set(CMAKE_BUILD_RPATH "${_uc_libdir}")
    file(GLOB QUOLL_BUNDLED_UNICORN "${_uc_libdir}/libunicorn.so.*")
  endif()
elseif(QUOLL_UNICORN_STATIC)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn>=2.1)
  find_library(UNICORN_STATIC_LIB NAMES libunicorn.a HINTS ${UNICORN_LIBRARY_DIRS})
  if(UNICORN_STATIC_LIB)
    add_library(unicorn::unicorn STATIC IMPORTED)
    set_target_properties(unicorn::unicorn PROPERTIES
      IMPORTED_LOCATION "${UNICORN_STATIC_LIB}"
      INTERFACE_INCLUDE_DIRECTORIES "${UNICORN_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
  else()
    add_library(unicorn::unicorn ALIAS PkgConfig::UNICORN)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn>=2.1)
  add_library(unicorn::unicorn ALIAS PkgConfig::UNICORN)
endif()
