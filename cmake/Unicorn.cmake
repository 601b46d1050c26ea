# Unicorn 2.1 or later. A copy unpacked by scripts/install-deps.sh into
# build/deps/unicorn comes first; otherwise a system Unicorn >= 2.1.
set(QUOLL_UNICORN_DIR "${CMAKE_SOURCE_DIR}/build/deps/unicorn/usr" CACHE PATH "Unpacked Unicorn 2.1 tree")
if(EXISTS "${QUOLL_UNICORN_DIR}/include/unicorn/unicorn.h")
  find_library(UNICORN_LIB NAMES unicorn PATHS "${QUOLL_UNICORN_DIR}/lib/x86_64-linux-gnu" "${QUOLL_UNICORN_DIR}/lib" NO_DEFAULT_PATH REQUIRED)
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
  file(GLOB QUOLL_BUNDLED_UNICORN_COPYRIGHT "${QUOLL_UNICORN_DIR}/share/doc/libunicorn*/copyright")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn>=2.1)
  add_library(unicorn::unicorn ALIAS PkgConfig::UNICORN)
endif()
