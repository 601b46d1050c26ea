# --gdb-on-fault at an INT to a vector with no kernel gate: GDB finds the
# thread at the INT itself, where the fault report names it, not past it.
# quoll-run: --gdb-on-fault
# arguments: i
# expect: thread [0-9]+: general protection fault \(int 0x51: no kernel gate at that vector\) at 0x[0-9a-f]{8}$
# expect: faulted: general protection fault \(int 0x51: no kernel gate at that vector\), eip 0x[0-9a-f]+ \(debugee\.exe!refused_gate\+0x3\)
# expect: ^=> 0x[0-9a-f]+ <refused_gate\+3>:[[:space:]]+int +\$0x51
set pagination off
set confirm off
target remote :PORT
x/i $pc
kill
