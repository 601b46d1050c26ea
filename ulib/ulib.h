// Declarations shared between the sources of ulib.mod. Exported functions are
// extern "C" with the names programs bind to; see sdk/include/quoll.h for the
// program-side view of the same functions.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kcall.h"

extern "C" {
// start-up and exit
[[noreturn]] void main_startup(uint32_t dwMain, uint32_t dwUArea);
[[noreturn]] void exit(int nExitCode);
int module_main(void* pCurModule);

// formatting
int printf(const char* pFormat, ...);
}
