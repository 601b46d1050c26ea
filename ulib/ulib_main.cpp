// Entry point of the ulib.mod image: the kernel's loader calls it once per
// load with the module's own handle.
#include "ulib.h"

extern "C" int module_main(void* pCurModule) {
  (void)pCurModule;
  printf("Quoll Standard C Library.\n");
  return 0;
}
