# The thread list of a program with three threads, each named with its process.
# arguments: t
# expect: Breakpoint 2, worker \(param=1\)
# expect: ^ +[0-9]+ +Thread [0-9]+ \(process 1 \(debugee\.exe\)
# expect: ^\* +[0-9]+ +Thread [0-9]+ \(process 1 \(debugee\.exe\), runnable\) .*worker
# expect: Switching to thread [0-9]+
# expect: exited normally
set pagination off
set confirm off
target remote :PORT
break main
continue
break worker
continue
continue
info threads
thread 1
bt 1
delete
continue
