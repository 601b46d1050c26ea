/* quoll.h: the C library of Quoll programs (ulib.mod).
 *
 * Every function here is exported by ulib.mod and bound when the program is
 * loaded. Programs are built with quoll-cc, which links the start-up stub
 * that hands main to main_startup. */
#ifndef QUOLL_H
#define QUOLL_H

#ifdef __QUOLL_STDC__
#error "<quoll.h> is ulib.mod's own C library; a --std-c program has newlib's <stdio.h>, <stdlib.h>, ... and reaches Quoll's calls through <quoll/proc.h>, <quoll/ipc.h>, <quoll/console.h> and the other <quoll/...> headers"
#endif

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel call numbers (SCTYPE_PRINTF = 1, ...). */
enum {
#define KCALL(num, name, gate, argc, ...) SCTYPE_##name = num,
#include <quoll/kernel_calls.def>
#undef KCALL
  SCTYPE_LAST = 70
};

/* Start-up and exit. main_startup runs main(argc, argv, envp) on the
 * 669-byte user area it is given and ends the process with main's result. */
void main_startup(uint32_t dwMain, uint32_t dwUArea) __attribute__((noreturn));
void exit(int nExitCode) __attribute__((noreturn));

/* Exit handlers, from the program's start-up code (crt0.o) rather than
 * ulib.mod: they run newest first when main returns or exit is called,
 * before the library closes the process's descriptors. Static destructors
 * of C++ programs are registered the same way. atexit gives 0, or -1 for a
 * null handler or when no memory is left for more than the first 32. */
int atexit(void (*pFn)(void));

#ifdef __cplusplus
}
#endif

#include <quoll/proc.h>
#include <quoll/string.h>
#include <quoll/format.h>
#include <quoll/util.h>
#include <quoll/sort.h>
#include <quoll/math.h>
#include <quoll/kfiles.h>
#include <quoll/files.h>
#include <quoll/env.h>
#include <quoll/stream.h>
#include <quoll/path.h>
#include <quoll/console.h>
#include <quoll/ipc.h>
#include <quoll/signal.h>

#endif /* QUOLL_H */
