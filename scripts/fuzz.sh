#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# on its corpus for a bounded time. Any finding fails.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# The tree is build-fuzz unless QUOLL_FUZZ_TREE names another clang
# sanitizer tree (scripts/test.sh passes build-asan, which has them built
# already). A libFuzzer run uses one core, so the targets run side by side,
# QUOLL_FUZZ_JOBS at a time (the number of cores), each for its full time.
# A finding leaves its input in <tree>/findings/<target>/; turn it into a
# regression case by adding it to fuzz/corpus/<target>/ with the fix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pe sandbox bootpack sprintf path wildcard inflate cpu)
dir=${QUOLL_FUZZ_TREE:-$here/build-fuzz}
# A relative tree is taken from where the script was started (it runs the
# targets from inside the tree).
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
jobs=${QUOLL_FUZZ_JOBS:-$(nproc)}

bash "$here/scripts/install-deps.sh"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" "${gen[@]}" \
    -DQUOLL_UNICORN_DIR="$here/build/deps/unicorn/usr" \
    -DQUOLL_SANITIZE=ON -DQUOLL_BUILD_WINDOWS_TOOLS=OFF
fi
if ! grep -q '^CMAKE_CXX_COMPILER_ID:.*Clang\|^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt"; then
  echo "fuzz: $dir is not a clang tree: the fuzz targets need clang (libFuzzer)" >&2
  exit 1
fi
cmake --build "$dir" -j"$(nproc)" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$here/sim/cpu/unicorn/lsan.supp:print_suppressions=0
cd "$dir"

# One target: every kept case first, as a regression run, then the bounded
# search. Prints one line (and the log's tail on a failure) to its report.
fuzz_one() {
  local t=$1 corpus=$here/fuzz/corpus/$1 work=$dir/corpus/$1 findings=$dir/findings/$1
  mkdir -p "$work" "$findings"      # what the run finds new stays in the tree
  if ! "$dir/bin/fuzz_$t" -runs=0 -artifact_prefix="$findings/" "$corpus" >"$dir/findings/$t.regress.log" 2>&1; then
    echo "fuzz: $t: a kept case fails"
    tail -n 40 "$dir/findings/$t.regress.log"
    return 1
  fi
  local dict=()
  [ -f "$here/fuzz/$t.dict" ] && dict=(-dict="$here/fuzz/$t.dict")
  if "$dir/bin/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$findings/" "$work" "$corpus" >"$dir/findings/$t.log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/findings/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $t: $runs executions in ${seconds} s, no finding"
  else
    echo "fuzz: $t: FINDING (input in $findings)"
    tail -n 60 "$dir/findings/$t.log"
    return 1
  fi
}

# Each run's report is shown whole when it ends, so reports never interleave.
status=0
declare -A pid_of=()
finish_one() {
  local done_pid=$1 rc=$2 t
  for t in "${!pid_of[@]}"; do
    [ "${pid_of[$t]}" = "$done_pid" ] || continue
    if [ "$rc" -eq 0 ]; then cat "$dir/findings/$t.report"; else cat "$dir/findings/$t.report" >&2; status=1; fi
    unset "pid_of[$t]"
  done
}
wait_one() {
  local done_pid rc=0
  wait -n -p done_pid "${pid_of[@]}" || rc=$?
  finish_one "$done_pid" "$rc"
}
for t in "${targets[@]}"; do
  [ -x "$dir/bin/fuzz_$t" ] || { echo "fuzz: no target fuzz_$t in $dir/bin" >&2; status=1; continue; }
  while [ ${#pid_of[@]} -ge "$jobs" ]; do wait_one; done
  mkdir -p "$dir/findings"
  fuzz_one "$t" >"$dir/findings/$t.report" 2>&1 &
  pid_of[$t]=$!
done
while [ ${#pid_of[@]} -gt 0 ]; do wait_one; done
exit $status
