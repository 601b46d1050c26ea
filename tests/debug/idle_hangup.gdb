# GDB that goes away while every thread waits: the run notices at once and
# goes on without a debugger (here until quoll-run's own Ctrl-C: the first
# one is the program's signal, which it ignores; the second ends the run).
# arguments: p
# expect: GDB hung up; the run goes on without a debugger
# expect: interrupted
set pagination off
set confirm off
target remote :PORT
shell (sh "$QUOLL_WAIT_FOR" "waiting in pause" idle; kill -KILL $PPID; sh "$QUOLL_WAIT_FOR" "GDB hung up" idle; kill -INT $QUOLL_RUN_PID; sleep 0.5; kill -INT $QUOLL_RUN_PID) &
continue
