# Ctrl-C in GDB stops a run sleeping in a real-time delay at once; the
# delay then ends when it is due.
# quoll-run: --clock real
# arguments: d
# expect: received signal SIGINT
# expect: blocked \(in delay\(2500\)\)
# expect: ^awake
# expect: exited normally
set pagination off
set confirm off
target remote :PORT
shell (sh "$QUOLL_WAIT_FOR" sleeping idle; kill -INT $PPID) &
continue
info threads
continue
