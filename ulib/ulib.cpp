// Process end.
#include "ulib.h"

extern "C" [[noreturn]] void exit(int nExitCode) {
  kcall52<SCTYPE_EXIT>(nExitCode);
  for (;;) {
  }  // the kernel does not return from call 2
}
