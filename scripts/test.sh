#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test: once in
# the normal build, once with the host side under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$here/scripts/build.sh" build
(cd "$here/build" && ctest --output-on-failure -j"$jobs")

# The sanitizer tree skips the Windows build (nothing host-side in it) and
# the wine comparison, which tests that build and not the host code, and
# the benchmarks; it takes the whole target side (the modules, the kit's
# libraries, newlib) from the normal tree rather than building it again
# (i686 code the sanitizers never see, the same in both).
bash "$here/scripts/build.sh" build-asan -DQUOLL_SANITIZE=ON -DQUOLL_BUILD_WINDOWS_TOOLS=OFF \
  -DQUOLL_TARGET_FROM="$here/build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$here/sim/cpu/unicorn/lsan.supp:print_suppressions=0
(cd "$here/build-asan" && ctest --output-on-failure -j"$jobs")

# Every fuzz target for a few seconds on its kept corpus (clang, its own
# tree, which also takes the normal tree's target side when it is first
# configured).
QUOLL_TARGET_FROM="$here/build" bash "$here/scripts/fuzz.sh" "${QUOLL_FUZZ_SECONDS:-20}"
