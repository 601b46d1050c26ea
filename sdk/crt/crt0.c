/* Start-up stub of every Quoll program: the image's entry point. It gives
 * ulib.mod the program's main and the user area the library keeps the
 * process's descriptors, environment and current directory in. */
#include <quoll.h>

int main(int argc, char** argv, char** envp);

/* The user area: 669 bytes that belong to the program. */
static unsigned char g_UArea[669] __attribute__((aligned(4)));

void quoll_start(void) {
  main_startup((uint32_t)(uintptr_t)main, (uint32_t)(uintptr_t)g_UArea);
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
