# A run that would end in the deadlock report stops for GDB first, with the
# waiting threads to look at; continuing ends it as without GDB.
# arguments: s
# expect: received signal SIGSTOP
# expect: Thread [0-9]+ \(process 1 \(idle\.exe\), blocked \(on semaphore 'nobody'\)\)
# expect: stopped for GDB \(continuing ends the run\)
# expect: thread [0-9]+ waits on semaphore 'nobody'
# expect: exited with code 0377
set pagination off
set confirm off
target remote :PORT
continue
info threads
continue
