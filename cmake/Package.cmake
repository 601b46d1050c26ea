# cpack (in the build tree) makes a Debian package of the installed kit,
# laid out under /usr. Its dependencies: the target toolchain quoll-cc
# drives, by its Debian package names, and the host libraries quoll-run and
# bootpack link, found by dpkg-shlibdeps. Unicorn is not one of them: the
# package carries the copy the build used (Debian bookworm has no 2.1).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quoll)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quoll project")
set(CPACK_PACKAGE_CONTACT "The Quoll project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quoll program kit: build Quoll programs and run them on the stand-in kernel")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quoll-cc compiles C and C++ programs for Quoll, a 32-bit x86
protected-mode operating system, against ulib.mod and inflib.mod;
quoll-run runs them on the stand-in kernel (an emulated i386); bootpack
makes a bootable Quoll disk image. With a CMake toolchain file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "g++-mingw-w64-i686, binutils-mingw-w64-i686")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
