/* quoll.h: the C library of Quoll programs (ulib.mod).
 *
 * Every function here is exported by ulib.mod and bound when the program is
 * loaded. Programs are built with quoll-cc, which links the start-up stub
 * that hands main to main_startup. */
#ifndef QUOLL_H
#define QUOLL_H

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

/* Formatted output on the program's console. */
int printf(const char* pFormat, ...);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_H */
