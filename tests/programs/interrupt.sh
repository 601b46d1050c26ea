#!/bin/sh
# Ctrl-C on a program that never pauses: the first SIGINT raises signal 2
# (left pending), the second ends the program with status 130.
#   interrupt.sh QUOLL_RUN SPIN_EXE
run=$1; prog=$2
out=$(mktemp)
"$run" "$prog" >"$out" 2>&1 &
pid=$!
tries=0
until grep -q spinning "$out"; do
  tries=$((tries + 1)); [ $tries -gt 600 ] && { echo "never ready"; kill -9 $pid; exit 1; }
  sleep 0.1
done
kill -INT $pid
sleep 0.2
kill -0 $pid 2>/dev/null || { echo "the first Ctrl-C ended the program"; cat "$out"; exit 1; }
kill -INT $pid
wait $pid
status=$?
cat "$out"
rm -f "$out"
[ $status -eq 130 ] || { echo "status $status, expected 130"; exit 1; }
