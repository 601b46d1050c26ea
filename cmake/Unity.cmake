# quoll_unity_batches(target "a.cpp b.cpp c.cpp" "d.cpp e.cpp" ...): unity
# batches of a target's files (paths relative to the calling directory),
# each batch compiled as one translation unit. CMake's GROUP mode: only the
# files named in a batch go together, and a file in no batch, a new one
# included, compiles alone, so adding a file never changes another's build.
# A batch saves most of the work its files repeat: the headers (where no
# precompiled header does that already) and the templates they all
# instantiate and compile (the standard containers, std::function), and it
# links fewer objects.
#
# The files of a batch see each other's names: each file keeps its helpers
# in an anonymous namespace of its own, and no two files of a batch may
# declare the same name at namespace scope (the same name twice does not
# compile, and the same function name with other parameters would become an
# overload and could change which one a call picks). Nor may a file of a
# batch define a macro or a using-directive at namespace scope that another
# file's names could meet. Add a file to a batch only where that holds.
function(quoll_unity_batches target)
  set(_n 0)
  foreach(b ${ARGN})
    math(EXPR _n "${_n} + 1")
    string(REPLACE " " ";" _files "${b}")
    set_source_files_properties(${_files} PROPERTIES UNITY_GROUP ${target}_${_n})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
