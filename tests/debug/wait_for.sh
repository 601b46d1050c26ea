#!/bin/sh
# For a session's shell commands (run_session.sh exports QUOLL_WAIT_FOR as
# this file): waits until quoll-run's output holds TEXT, and with "idle"
# also until quoll-run sleeps (every guest thread waits, so the run sleeps
# in its idle wait), so that a signal sent next meets the state the session
# looks at rather than one a fixed sleep hopes for. Gives up after 60 s,
# and the session's expect lines then say what was missing.
# usage: sh "$QUOLL_WAIT_FOR" TEXT [idle]
text=$1 idle=${2:-}
out=$QUOLL_SESSION_DIR/run.out err=$QUOLL_SESSION_DIR/run.err

# Every thread of quoll-run asleep (state S) in two looks 50 ms apart; a
# second's grace instead where quoll-run's process id is not known.
asleep() {
  if [ -z "${QUOLL_RUN_PID:-}" ] || [ ! -d "/proc/$QUOLL_RUN_PID" ]; then
    sleep 1
    return 0
  fi
  for _ in 1 2; do
    for t in /proc/"$QUOLL_RUN_PID"/task/*/stat; do
      [ "$(sed 's/.*) //' "$t" 2>/dev/null | cut -d' ' -f1)" = S ] || return 1
    done
    sleep 0.05
  done
}

i=0
while [ $i -lt 1200 ]; do
  if grep -qF -- "$text" "$out" "$err" 2>/dev/null && { [ "$idle" != idle ] || asleep; }; then
    exit 0
  fi
  sleep 0.05
  i=$((i + 1))
done
echo "wait_for.sh: no '$text'${idle:+ with quoll-run idle} in 60 s" >&2
exit 1
