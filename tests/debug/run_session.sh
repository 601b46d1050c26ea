#!/usr/bin/env bash
# Runs one GDB session against quoll-run's stub: GDB in batch mode with the
# command file SESSION (PORT in it becomes the stub's port), then checks
# that GDB's and quoll-run's output together match every "# expect: REGEX"
# line of SESSION (extended regular expressions, in order of appearance, each
# anywhere). "# quoll-run: ARGS" gives quoll-run's options and the
# program's arguments (the program goes after the options, the rest after
# the program: "OPTIONS -- ARGS").
# usage: run_session.sh GDB QUOLL_RUN PROGRAM SESSION
set -u
gdb=$1 run=$2 program=$3 session=$4
if [ -z "$gdb" ] || ! command -v "$gdb" >/dev/null 2>&1; then
  echo "SKIP: no GDB for i386 PE images (install gdb-multiarch or gdb-mingw-w64: scripts/install-deps.sh)"
  exit 77
fi
work=$(mktemp -d)
trap 'kill "$runner" 2>/dev/null; rm -rf "$work"' EXIT
opts=$(sed -n 's/^# quoll-run: //p' "$session")
args=$(sed -n 's/^# arguments: //p' "$session")
# "# stdin: terminal": quoll-run's standard input is a pseudo-terminal that
# nobody types on (its other end held open by quoll-run itself).
on_terminal=()
if grep -q '^# stdin: terminal' "$session"; then
  on_terminal=(python3 -c 'import os, pty, sys
m, s = pty.openpty()
os.set_inheritable(m, True)
os.dup2(s, 0)
os.execvp(sys.argv[1], sys.argv[1:])')
fi
# shellcheck disable=SC2086
timeout 120 "${on_terminal[@]}" "$run" --gdb 0 $opts "$program" $args >"$work/run.out" 2>"$work/run.err" &
runner=$!
port=
on_fault=no
case $opts in *--gdb-on-fault*) on_fault=yes ;; esac
for _ in $(seq 1 200); do
  port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/run.err" | head -n1 | cut -d: -f2)
  [ -n "$port" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "FAIL: quoll-run never waited for GDB (on-fault: $on_fault)"; cat "$work/run.err"; exit 1
fi
sed "s/PORT/$port/g" "$session" >"$work/session.gdb"
# A session's shell commands may signal quoll-run (the child of timeout).
QUOLL_RUN_PID=$(awk '{print $1}' "/proc/$runner/task/$runner/children" 2>/dev/null)
# They wait for quoll-run's output (and its idle wait) with wait_for.sh.
QUOLL_SESSION_DIR=$work
QUOLL_WAIT_FOR=$(dirname "$0")/wait_for.sh
export QUOLL_RUN_PID QUOLL_SESSION_DIR QUOLL_WAIT_FOR
timeout 120 "$gdb" -nx -q -batch -x "$work/session.gdb" "$program" >"$work/gdb.out" 2>&1
wait "$runner"
status=$?
cat "$work/gdb.out" "$work/run.out" "$work/run.err" >"$work/all"
failed=0
while IFS= read -r re; do
  if ! grep -Eq -- "$re" "$work/all"; then
    echo "FAIL: $(basename "$session"): no line matches: $re"
    failed=1
  fi
done < <(sed -n 's/^# expect: //p' "$session")
if [ $failed -ne 0 ]; then
  echo "---- output (quoll-run ended with $status)"; cat "$work/all"; exit 1
fi
echo "$(basename "$session"): ok"
