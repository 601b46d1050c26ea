# --gdb-on-fault: no debugger until the fault, then GDB finds the faulting state.
# quoll-run: --gdb-on-fault
# arguments: f
# expect: measured 5, counter 12
# expect: waiting for GDB
# expect: It stopped at a signal SIGSEGV|signal SIGSEGV
# expect: crash \(where=0x0\) at .*debugee\.c:21
# expect: ^21[[:space:]]+return \*where \+ seen;
set pagination off
set confirm off
target remote :PORT
info program
frame
kill
