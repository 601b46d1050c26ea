# A fault under GDB: SIGSEGV, with the faulting line shown (the load is not
# the first instruction of its block).
# arguments: f
# expect: Program received signal SIGSEGV, Segmentation fault\.
# expect: crash \(where=0x0\) at .*debugee\.c:21
# expect: ^21[[:space:]]+return \*where \+ seen;
# expect: ^#1 +0x[0-9a-f]+ in main \(argc=2, .*debugee\.c:[0-9]+
# expect: faulted: read of unmapped memory at address 0x00000000
set pagination off
set confirm off
target remote :PORT
continue
bt
continue
