# Ctrl-C in GDB (GDB sends its interrupt byte) stops a thread that never yields.
# expect: Program received signal SIGINT
# expect: ^\* +[0-9]+ +Thread [0-9]+ \(process 1 \(spin\.exe\), runnable\)
set pagination off
set confirm off
target remote :PORT
shell (sh "$QUOLL_WAIT_FOR" spinning; kill -INT $PPID) &
continue
info threads
kill
