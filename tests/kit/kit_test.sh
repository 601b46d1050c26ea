#!/usr/bin/env bash
# The kit outside the build tree, as a user gets it:
#   kit_test.sh install BUILD_DIR SOURCE_DIR   cmake --install into a scratch
#       prefix, moved after the install;
#   kit_test.sh package BUILD_DIR SOURCE_DIR   the Debian package from cpack,
#       installed with dpkg -i into a scratch root whose package database is
#       a copy of this machine's (so its Depends must name packages that are
#       really here).
# Then, with a PATH and environment that lead to nothing of the build tree:
# a C and a C++ program built with the kit's quoll-cc and run with its
# quoll-run, a C program built with quoll-cc --std-c, the commands'
# --version, and a CMake project built with its toolchain file (once more
# with QUOLL_STD_C) and tested with CTest through quoll-run.
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "kit_test ($mode): $*" >&2; exit 1; }

case $mode in
  install)
    cmake --install "$build" --prefix "$work/first" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
    mv "$work/first" "$work/kit"
    prefix=$work/kit
    ;;
  package)
    cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack failed"; }
    deb=$(ls "$work"/pkg/*.deb)
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
    dpkg --root="$root" --log=/dev/null --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 ||
      { grep -v "files list file" "$work/dpkg.log"; fail "dpkg -i $(basename "$deb") failed"; }
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' quoll | grep -q "install ok installed" ||
      fail "the package is not installed and configured"
    prefix=$root/usr
    ;;
  *) fail "mode is install or package" ;;
esac

# Nothing of the build tree may be named by the installed files.
for f in "$prefix"/bin/quoll-cc "$prefix"/share/quoll/quoll.cmake "$prefix"/share/quoll/Platform/Quoll.cmake; do
  ! grep -q -e "$build" -e "$src" "$f" || fail "$f names the build or source tree"
done
runpath=$(readelf -d "$prefix/bin/quoll-run" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in *"$build"*|*"$src"*) fail "quoll-run's run path leads into the build tree: $runpath" ;; esac
for m in quoll-cc quoll-run bootpack; do
  [ -f "$prefix/share/man/man1/$m.1" ] || fail "no man page for $m"
done

# From here on nothing of the build tree is on any search path.
clean_env=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && clean_env+=("$v=${!v}")
done
run() { (cd "$work" && "${clean_env[@]}" "$@"); }
bin=$prefix/bin

for c in "quoll-cc:quoll-cc (Quoll program kit) " "quoll-run:quoll-run (Quoll program kit) " \
         "bootpack:bootpack (Quoll program kit) "; do
  tool=${c%%:*} want=${c#*:}
  got=$(run "$bin/$tool" --version) || fail "$tool --version failed"
  [[ "$got" == "$want"* ]] || fail "$tool --version says: $got"
done

# A C program bound to inflib.mod and a C++ program, compared with what the
# same programs give in the build tree.
check_program() {
  local exe=$1 expect=$2 status=$3
  shift 3
  local out got=0
  out=$(run "$bin/quoll-run" "$exe" "$@") || got=$?
  [ "$got" = "$status" ] || fail "$(basename "$exe") $*: status $got, expected $status"
  [ "$out" = "$(cat "$expect")" ] || fail "$(basename "$exe") $*: output differs:
$out"
}
cp "$src/tests/programs/zcat_inflate.c" "$src/tests/programs/cxx_runtime.cpp" "$work/"
run "$bin/quoll-cc" -O2 -Wall -o c_prog.exe zcat_inflate.c -linflib || fail "quoll-cc of a C program failed"
check_program "$work/c_prog.exe" "$src/tests/programs/zcat_inflate.expected" 0
run "$bin/quoll-cc" -O2 -Wall -o cxx_prog.exe cxx_runtime.cpp || fail "quoll-cc of a C++ program failed"
check_program "$work/cxx_prog.exe" "$src/tests/programs/cxx_runtime_return.expected" 5
check_program "$work/cxx_prog.exe" "$src/tests/programs/cxx_runtime_exit.expected" 9 exit

# A C program for a standard C library (quoll-cc --std-c), against the same
# program built for the host.
cp "$src/tests/stdc/behaviours.c" "$work/"
run "$bin/quoll-cc" --std-c -O2 -Wall -Wno-format-truncation -o stdc_prog.exe behaviours.c -lm ||
  fail "quoll-cc --std-c failed"
mkdir "$work/stdc_host" "$work/stdc_quoll"
(cd "$work/stdc_host" && "$build/tests/stdc/host_behaviours" >../stdc_host.out) || fail "host_behaviours failed"
(cd "$work/stdc_quoll" && "${clean_env[@]}" "$bin/quoll-run" --filter --root . ../stdc_prog.exe >../stdc_quoll.out 2>/dev/null) ||
  fail "the --std-c program failed"
cmp -s "$work/stdc_host.out" "$work/stdc_quoll.out" || fail "the --std-c program's output differs from the host's:
$(diff "$work/stdc_host.out" "$work/stdc_quoll.out" | head -20)"

# A CMake project of the user's, configured with the toolchain file.
mkdir "$work/project"
cp "$work/zcat_inflate.c" "$work/cxx_runtime.cpp" "$work/project/"
cp "$src/tests/kit/user_project.cmake" "$work/project/CMakeLists.txt"
run cmake -S project -B project-build -DCMAKE_TOOLCHAIN_FILE="$prefix/share/quoll/quoll.cmake" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "the project does not configure"; }
run cmake --build project-build >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the project does not build"; }
for p in inflate cxx_runtime; do
  [ -f "$work/project-build/$p.exe" ] || fail "the project's $p is not $p.exe"
done
run ctest --test-dir project-build --output-on-failure >"$work/ctest.log" 2>&1 ||
  { cat "$work/ctest.log"; fail "the project's CTest run failed"; }
grep -q "100% tests passed, 0 tests failed out of 2" "$work/ctest.log" || { cat "$work/ctest.log"; fail "CTest ran other than 2 tests"; }

# The same project with the toolchain file's QUOLL_STD_C.
mkdir "$work/stdc_project"
cp "$work/behaviours.c" "$work/stdc_project/"
cp "$src/tests/kit/user_project.cmake" "$work/stdc_project/CMakeLists.txt"
run cmake -S stdc_project -B stdc_project-build -DCMAKE_TOOLCHAIN_FILE="$prefix/share/quoll/quoll.cmake" \
  -DQUOLL_STD_C=ON >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "the QUOLL_STD_C project does not configure"; }
run cmake --build stdc_project-build >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the QUOLL_STD_C project does not build"; }
run ctest --test-dir stdc_project-build --output-on-failure >"$work/ctest.log" 2>&1 ||
  { cat "$work/ctest.log"; fail "the QUOLL_STD_C project's CTest run failed"; }
grep -q "100% tests passed, 0 tests failed out of 1" "$work/ctest.log" || { cat "$work/ctest.log"; fail "CTest ran other than 1 test"; }
echo "kit_test ($mode): the kit works from $prefix"
