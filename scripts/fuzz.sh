#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz
# and runs each on its corpus for a bounded time. Any finding fails.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# A finding leaves its input in build-fuzz/findings/<target>/; turn it into
# a regression case by adding it to fuzz/corpus/<target>/ with the fix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pe sandbox bootpack sprintf path wildcard inflate cpu)
dir=$here/build-fuzz

bash "$here/scripts/install-deps.sh"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" "${gen[@]}" \
    -DQUOLL_UNICORN_DIR="$here/build/deps/unicorn/usr" \
    -DQUOLL_SANITIZE=ON -DQUOLL_BUILD_WINDOWS_TOOLS=OFF
fi
cmake --build "$dir" -j"$(nproc)" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$here/sim/cpu/unicorn/lsan.supp:print_suppressions=0
status=0
cd "$dir"
for t in "${targets[@]}"; do
  corpus=$here/fuzz/corpus/$t
  work=$dir/corpus/$t          # what the run finds new stays in the build tree
  findings=$dir/findings/$t
  mkdir -p "$work" "$findings"
  # Every kept case first, as a regression run, then the bounded search.
  if ! "$dir/bin/fuzz_$t" -runs=0 -artifact_prefix="$findings/" "$corpus" >"$dir/findings/$t.regress.log" 2>&1; then
    echo "fuzz: $t: a kept case fails" >&2
    tail -n 40 "$dir/findings/$t.regress.log" >&2
    status=1
    continue
  fi
  dict=()
  [ -f "$here/fuzz/$t.dict" ] && dict=(-dict="$here/fuzz/$t.dict")
  if "$dir/bin/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$findings/" "$work" "$corpus" >"$dir/findings/$t.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/findings/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $t: $runs executions in ${seconds} s, no finding"
  else
    echo "fuzz: $t: FINDING (input in $findings)" >&2
    tail -n 60 "$dir/findings/$t.log" >&2
    status=1
  fi
done
exit $status
