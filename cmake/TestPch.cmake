# <gtest/gtest.h> is the largest part of what each test file compiles (about
# as long as the rest of a small test file together), and every test
# program includes it. It is compiled once per tree, into one precompiled
# header that every target linking GoogleTest uses in place of its own.
# Those targets are the test code, and they also compile with
# QUOLL_TEST_COMPILE_OPTIONS (a lower optimisation level, set in the
# top-level CMakeLists.txt); the header is compiled with the same, as a
# precompiled header must be.
#
# quoll_setup_test_targets() is called once every directory is added: it
# walks them all, so test programs added anywhere (tests/,
# sim/cpu/x87/tests) are set up without a word in their own CMakeLists.txt.
set(_pch_source ${CMAKE_BINARY_DIR}/gtest_pch.cpp)
file(CONFIGURE OUTPUT ${_pch_source} CONTENT "// The owner of the shared precompiled <gtest/gtest.h>.\n")
add_library(quoll_gtest_pch OBJECT ${_pch_source})
target_link_libraries(quoll_gtest_pch PRIVATE GTest::gtest)
target_precompile_headers(quoll_gtest_pch PRIVATE <gtest/gtest.h>)
target_compile_options(quoll_gtest_pch PRIVATE ${QUOLL_TEST_COMPILE_OPTIONS})

# Test programs of the kernel (those linking quoll_harness) also include
# harness/guest_process.h and through it kernel/kernel.h, as long again as
# the test framework: theirs is a second shared header with both.
set(_harness_pch_source ${CMAKE_BINARY_DIR}/harness_pch.cpp)
file(CONFIGURE OUTPUT ${_harness_pch_source}
  CONTENT "// The owner of the shared precompiled <gtest/gtest.h> and harness header.\n")
add_library(quoll_harness_test_pch OBJECT ${_harness_pch_source})
target_link_libraries(quoll_harness_test_pch PRIVATE GTest::gtest quoll_harness)
target_precompile_headers(quoll_harness_test_pch PRIVATE <gtest/gtest.h> <harness/guest_process.h>)
target_compile_options(quoll_harness_test_pch PRIVATE ${QUOLL_TEST_COMPILE_OPTIONS})

# quoll_test_batches(target "a b c" "d e" ...): quoll_unity_batches()
# (cmake/Unity.cmake) for a test program's files, named without their
# _test.cpp: a_test.cpp, b_test.cpp and c_test.cpp of the calling directory
# in one batch, then d and e. A batch takes about half the time of its files
# alone: they share the work of the templates they all instantiate (gtest's
# assertions, the harness's calls). Test files define helpers of the same
# short names in their own anonymous namespaces, which is why only files
# whose names differ share a batch.
function(quoll_test_batches target)
  set(_batches)
  foreach(b ${ARGN})
    string(REPLACE " " "_test.cpp " _files "${b}_test.cpp")
    list(APPEND _batches "${_files}")
  endforeach()
  quoll_unity_batches(${target} ${_batches})
endfunction()

function(quoll_setup_test_targets dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(t MATCHES "^quoll_(gtest|harness_test)_pch$" OR NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(_libs ${t} LINK_LIBRARIES)
    if(_libs MATCHES "GTest::")
      if(_libs MATCHES "(^|;)quoll_harness(;|$)")
        target_precompile_headers(${t} REUSE_FROM quoll_harness_test_pch)
      else()
        target_precompile_headers(${t} REUSE_FROM quoll_gtest_pch)
      endif()
      target_compile_options(${t} PRIVATE ${QUOLL_TEST_COMPILE_OPTIONS})
      # Once the header comes precompiled, GCC 12 no longer spares the
      # standard library's inlined code its bounds warnings (false alarms
      # about std::string's own copies): they are not about the test code.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
      endif()
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${_subdirs})
    quoll_setup_test_targets(${d})
  endforeach()
endfunction()
