# The installed kit: cmake --install build --prefix P (and the Debian
# package, which is the same tree under /usr). Every path is relative to the
# prefix and the tools find their files relative to themselves, so the tree
# works from any prefix and after it is moved:
#
#   P/bin/                  quoll-cc, quoll-run, bootpack (and bootpack.exe)
#   P/lib/quoll/mod/        ulib.mod, inflib.mod
#   P/lib/quoll/lib/        crt0.o, libquollcxx.a, the import libraries
#   P/lib/quoll/include/    the headers programs see (and nothing else)
#   P/lib/quoll/lib/stdc/   newlib's libc.a and libm.a, ulib.mod's import
#                           library for --std-c programs
#   P/lib/quoll/stdc/include/  newlib's headers, seen by --std-c programs
#   P/lib/quoll/unicorn/    the Unicorn library quoll-run runs on, when the
#                           build linked an unpacked shared one (by default
#                           its static library is built into quoll-run)
#   P/share/quoll/          quoll.cmake, the CMake toolchain file
#   P/share/doc/quoll/      README, docs and the examples project
#   P/share/man/man1/       quoll-cc.1, quoll-run.1, bootpack.1
set(_kit ${QUOLL_INSTALL_KITDIR})

install(TARGETS quoll-run bootpack RUNTIME DESTINATION bin)
install(PROGRAMS ${CMAKE_BINARY_DIR}/sdk/install/quoll-cc DESTINATION bin)
if(BOOTPACK_WINDOWS_EXE)
  install(PROGRAMS ${BOOTPACK_WINDOWS_EXE} DESTINATION bin)
endif()

install(FILES ${QUOLL_MOD_DIR}/ulib.mod ${QUOLL_MOD_DIR}/inflib.mod DESTINATION ${_kit}/mod)
install(FILES
  ${QUOLL_SDK_LIB_DIR}/crt0.o ${QUOLL_SDK_LIB_DIR}/libquollcxx.a
  ${QUOLL_SDK_LIB_DIR}/libulib.a ${QUOLL_SDK_LIB_DIR}/libinflib.a
  DESTINATION ${_kit}/lib)
foreach(d ${QUOLL_KIT_INCLUDE_SOURCES})
  install(DIRECTORY ${d}/ DESTINATION ${_kit}/include)
endforeach()
# The standard C library of --std-c programs: newlib's headers with the
# kit's own few over them (sdk/stdc/include, installed last so they win).
install(FILES ${QUOLL_SDK_LIB_DIR}/stdc/libc.a ${QUOLL_SDK_LIB_DIR}/stdc/libm.a
  ${QUOLL_SDK_LIB_DIR}/stdc/libulib.a DESTINATION ${_kit}/lib/stdc)
install(DIRECTORY ${QUOLL_NEWLIB_DIR}/libc/include/ DESTINATION ${_kit}/stdc/include)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/stdc/include/ DESTINATION ${_kit}/stdc/include)
install(FILES ${QUOLL_NEWLIB_DIR}/COPYING.NEWLIB DESTINATION share/doc/quoll RENAME copyright.newlib)

# An unpacked Unicorn's copyright goes with the kit whether quoll-run links
# it statically or carries the shared library.
if(QUOLL_BUNDLED_UNICORN_COPYRIGHT)
  list(GET QUOLL_BUNDLED_UNICORN_COPYRIGHT 0 _copyright)
  install(FILES ${_copyright} DESTINATION share/doc/quoll RENAME copyright.unicorn)
endif()
if(QUOLL_BUNDLED_UNICORN)
  install(FILES ${QUOLL_BUNDLED_UNICORN} DESTINATION ${_kit}/unicorn)
  set_target_properties(quoll-run PROPERTIES INSTALL_RPATH "$ORIGIN/../${_kit}/unicorn")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/sdk/cmake/quoll.cmake DESTINATION share/quoll)
install(FILES ${CMAKE_SOURCE_DIR}/sdk/cmake/Platform/Quoll.cmake DESTINATION share/quoll/Platform)
file(GLOB _docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${_docs} DESTINATION share/doc/quoll)
# The examples, as a project that builds with the installed toolchain file.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/src ${CMAKE_SOURCE_DIR}/examples/root
  DESTINATION share/doc/quoll/examples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt ${CMAKE_SOURCE_DIR}/examples/zcat_filter.cmake
  DESTINATION share/doc/quoll/examples)
file(GLOB _man ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${_man} DESTINATION share/man/man1)

include(cmake/Package.cmake)
