#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test: once in
# the normal build, once with the host side under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target for a while.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$here/scripts/build.sh" build
(cd "$here/build" && ctest --output-on-failure -j"$jobs")
# The tests again on the native engine where this host can run it: those
# whose guest code runs on the engine QUOLL_CPU chooses, so not the ones
# labelled host (no guest code) or fixed_engine (an engine of their own;
# see the top-level CMakeLists.txt). Where the host cannot (no ptrace,
# seccomp or 32-bit code), quoll-run says why in one line and that run is
# left out.
why=$("$here/build/bin/quoll-run" --cpu native "$here/build/tests/programs/hello.exe" 2>&1 >/dev/null) || true
if [[ -z $why ]]; then
  (cd "$here/build" && QUOLL_CPU=native ctest --output-on-failure -j"$jobs" -LE '^(host|fixed_engine)$')
elif [[ $why == *"--cpu native: "* ]]; then
  echo "test.sh: no native engine run here: ${why#quoll-run: }"
else
  echo "test.sh: quoll-run --cpu native: $why" >&2
  exit 1
fi

# The sanitizer tree is clang's, so the same build also makes the fuzz
# targets (libFuzzer is clang's). It skips the Windows build (nothing
# host-side in it) and the wine comparison, which tests that build and not
# the host code, and the benchmarks; it takes the whole target side (the
# modules, the kit's libraries, newlib) from the normal tree rather than
# building it again (i686 code the sanitizers never see, the same in both).
asan=$here/build-asan
if [ -f "$asan/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$asan/CMakeCache.txt"; then
  echo "test: $asan was configured with another compiler; configuring it afresh with clang"
  rm -rf "$asan"
fi
CC=clang CXX=clang++ bash "$here/scripts/build.sh" build-asan -DQUOLL_SANITIZE=ON -DQUOLL_BUILD_WINDOWS_TOOLS=OFF \
  -DQUOLL_TARGET_FROM="$here/build"
# ctest starts the tests that took longest in a tree's last run first; a
# sanitizer tree's first run takes the normal tree's times for that (the
# same tests, the same long ones), so no long test is left to run alone at
# its end.
costs=Testing/Temporary/CTestCostData.txt
if [ ! -f "$asan/$costs" ] && [ -f "$here/build/$costs" ]; then
  mkdir -p "$asan/Testing/Temporary"
  cp "$here/build/$costs" "$asan/$costs"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$here/sim/cpu/unicorn/lsan.supp:print_suppressions=0
(cd "$asan" && ctest --output-on-failure -j"$jobs")

# Every fuzz target for a few seconds on its kept corpus, built above.
QUOLL_FUZZ_TREE=$asan bash "$here/scripts/fuzz.sh" "${QUOLL_FUZZ_SECONDS:-20}"
