# Break at main by name, a local and a global, into ulib.mod and out, bt
# from inside the library, a watchpoint that fires, the run to its end.
# expect: Breakpoint 1, main \(argc=1, argv=0x[0-9a-f]+\) at .*debugee\.c:[0-9]+
# expect: ulib\.mod
# expect: ^#0 +0x[0-9a-f]+ in strlen \(\) from .*ulib\.mod
# expect: ^#1 +0x[0-9a-f]+ in measure \(text=0x[0-9a-f]+ "quoll"\) at .*debugee\.c:10
# expect: ^#2 +0x[0-9a-f]+ in main .*debugee\.c:28
# expect: ^0x[0-9a-f]+ in measure \(text=0x[0-9a-f]+ "quoll"\) at .*debugee\.c:10$
# expect: ^\$1 = 5$
# expect: ^\$2 = 7$
# expect: Hardware watchpoint 3: counter
# expect: Old value = 7
# expect: New value = 12
# expect: ^\$3 = 12$
# expect: measured 5, counter 12
# expect: exited normally
set pagination off
set confirm off
target remote :PORT
info sharedlibrary
break main
continue
step
break strlen
continue
bt
finish
next
print length
print counter
watch counter
continue
delete
print counter
continue
