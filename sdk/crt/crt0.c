/* Start-up stub of every Quoll program: the image's entry point. It gives
 * ulib.mod the program's main and the user area the library keeps the
 * process's descriptors, environment and current directory in, and it
 * stores the program's signal handlers in that area. */
#include <quoll.h>
#include <quoll/kernel_abi.h>

int main(int argc, char** argv, char** envp);

/* The user area belongs to the program. */
static unsigned char g_UArea[sizeof(UAREA)] __attribute__((aligned(4)));

void quoll_start(void) {
  main_startup((uint32_t)(uintptr_t)main, (uint32_t)(uintptr_t)g_UArea);
}

/* The signal table's handler addresses and arguments (SIG_TBL in
 * <quoll/kernel_abi.h>) are not aligned: they are written as unaligned words. */
typedef uint32_t __attribute__((aligned(1))) UNALIGNED_WORD;

int set_signal_handler(int nSig, void (*pHandler)(uint32_t dwParam), uint32_t dwParam) {
  uint32_t dwEntry = (uint32_t)(uintptr_t)pHandler;
  if (nSig < 0 || nSig >= SIG_COUNT || (dwEntry != 0 && !sig_handler_valid(dwEntry))) return -1;
  volatile UNALIGNED_WORD* pEntry = (volatile UNALIGNED_WORD*)(g_UArea + UAREA_SIG_HANDLER(nSig));
  volatile UNALIGNED_WORD* pArg = (volatile UNALIGNED_WORD*)(g_UArea + UAREA_SIG_PARAM(nSig));
  /* A scan in another thread never sees the new handler with the old argument. */
  *pEntry = 0;
  *pArg = dwParam;
  *pEntry = dwEntry;
  return 0;
}

/* gcc calls __main at the top of main to run static constructors. Programs
 * built here run them from this stub instead: the linker's list starts with a
 * count or -1 and ends with 0. */
typedef void (*ctor_fn)(void);
extern ctor_fn __CTOR_LIST__[];
static int g_CtorsDone;

void __main(void) {
  if (g_CtorsDone) return;
  g_CtorsDone = 1;
  unsigned long n = (unsigned long)__CTOR_LIST__[0];
  if (n == (unsigned long)-1)
    for (n = 0; __CTOR_LIST__[n + 1]; n++) {
    }
  for (unsigned long i = n; i >= 1; i--) __CTOR_LIST__[i]();
}
