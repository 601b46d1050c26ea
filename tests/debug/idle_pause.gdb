# Ctrl-C in GDB stops a machine whose every thread waits in pause (nothing
# runs to see GDB's interrupt byte: the idle wait does).
# arguments: p
# expect: received signal SIGINT
# expect: Thread [0-9]+ \(process 1 \(idle\.exe\), blocked \(in pause\)\)
set pagination off
set confirm off
target remote :PORT
shell (sh "$QUOLL_WAIT_FOR" "waiting in pause" idle; kill -INT $PPID) &
continue
info threads
kill
