# Ctrl-C in GDB stops a machine whose one thread waits for a key from a
# terminal that never types one.
# stdin: terminal
# arguments: k
# expect: received signal SIGINT
# expect: Thread [0-9]+ \(process 1 \(idle\.exe\), blocked \(for a key\)\)
set pagination off
set confirm off
target remote :PORT
shell (sh "$QUOLL_WAIT_FOR" "waiting for a key" idle; kill -INT $PPID) &
continue
info threads
kill
