# A program bound to inflib.mod: the library list names ulib.mod and
# inflib.mod where they are loaded, and GDB breaks in an inflib function by
# name and walks back to the program.
# expect: qXfer libraries: .*<library name=".*/ulib\.mod"><segment address="0x8[0-9a-f]+"/></library>
# expect: qXfer libraries: .*<library name=".*/inflib\.mod"><segment address="0x8[0-9a-f]+"/></library>
# expect: ^0x8[0-9a-f]+ +0x8[0-9a-f]+ +Yes.*/ulib\.mod$
# expect: ^0x8[0-9a-f]+ +0x8[0-9a-f]+ +Yes.*/inflib\.mod$
# expect: Breakpoint 1, 0x8[0-9a-f]+ in uncompress \(\) from .*/inflib\.mod
# expect: uncompress in section \.text of .*/inflib\.mod
# expect: ^#1 +0x8[0-9a-f]+ in main \(.*\) at .*zcat_inflate\.c:[0-9]+
# expect: exited normally
set pagination off
set confirm off
target remote :PORT
python import gdb; print("qXfer libraries: " + gdb.execute("maint packet qXfer:libraries:read::0,fff", to_string=True).replace("\n", " "))
info sharedlibrary
break uncompress
continue
info symbol $pc
bt 2
delete
continue
