#!/bin/sh
# A program whose threads wait in pause for Ctrl-C: the run waits for
# SIGINT from outside instead of ending as a deadlock, and each SIGINT runs
# the program's handler once (the third makes it exit with 43).
#   sigwait.sh QUOLL_RUN SIGWAIT_EXE
run=$1; prog=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$run" "$prog" >"$out" 2>&1 &
pid=$!
# Waits (a bounded number of looks) for a line of the program's output.
wait_for() {
  tries=0
  until grep -qxF "$1" "$out"; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
      echo "never saw: $1"; cat "$out"; kill -9 $pid 2>/dev/null; exit 1
    fi
    sleep 0.1
  done
}
wait_for waiting
sleep 0.3
kill -0 $pid 2>/dev/null || { echo "the run ended before any Ctrl-C"; cat "$out"; exit 1; }
# Each Ctrl-C once the one before is handled (its handler has returned):
# one that came while the handler still ran would end the run (status 130).
kill -INT $pid
wait_for "caught 1 (7)"
wait_for "handled 1"
kill -INT $pid
wait_for "caught 2 (7)"
wait_for "handled 2"
kill -INT $pid
wait $pid
status=$?
cat "$out"
[ $status -eq 43 ] || { echo "status $status, expected 43"; exit 1; }
[ "$(grep -c caught "$out")" -eq 3 ] || { echo "the handler did not run once for each Ctrl-C"; exit 1; }
