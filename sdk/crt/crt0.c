/* Start-up stub of every Quoll program: the image's entry point. It gives
 * ulib.mod the program's main and the user area the library keeps the
 * process's descriptors, environment and current directory in, it stores
 * the program's signal handlers in that area, and it holds what C and C++
 * expect around main that ulib.mod does not have: static
 * constructors before main, and the exit handlers (atexit, the compiler's
 * registrations of static destructors) when main returns or exit is called.
 *
 * quoll-cc links programs with --wrap=exit, so a program's calls of exit
 * arrive at __wrap_exit here, which runs the handlers and then ends the
 * process through ulib.mod's own exit (__real_exit). ulib.mod's export set
 * stays as it is. */
#include <quoll.h>
#include <quoll/kernel_abi.h>

int main(int argc, char** argv, char** envp);
void __real_exit(int nExitCode) __attribute__((noreturn));

/* The user area belongs to the program. */
static unsigned char g_UArea[sizeof(UAREA)] __attribute__((aligned(4)));

/* ----------------------------------------------------- signal handlers */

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

/* ------------------------------------------------------- exit handlers */

/* One registration: a handler without an argument (atexit) or with one
 * (__cxa_atexit, which the compiler uses for static destructors when asked
 * to with -fuse-cxa-atexit). */
typedef struct EXIT_FN {
  int nWithArg;
  union {
    void (*pPlain)(void);
    void (*pWithArg)(void*);
  } u;
  void* pArg;
} EXIT_FN;

/* Handlers are kept in blocks of 32, the first one static so that the
 * handlers every program registers before main cost no memory; more blocks
 * come from malloc. pTop is the newest block; the newest handler runs first. */
typedef struct EXIT_BLOCK {
  struct EXIT_BLOCK* pNext;
  int nCount;
  EXIT_FN Fns[32];
} EXIT_BLOCK;

static EXIT_BLOCK g_FirstBlock;
static EXIT_BLOCK* g_pTop = &g_FirstBlock;

static int add_exit_fn(EXIT_FN Fn) {
  if (g_pTop->nCount == (int)(sizeof g_pTop->Fns / sizeof g_pTop->Fns[0])) {
    EXIT_BLOCK* pNew = (EXIT_BLOCK*)malloc(sizeof(EXIT_BLOCK));
    if (pNew == 0) return -1;
    pNew->pNext = g_pTop;
    pNew->nCount = 0;
    g_pTop = pNew;
  }
  g_pTop->Fns[g_pTop->nCount++] = Fn;
  return 0;
}

int atexit(void (*pFn)(void)) {
  EXIT_FN Fn = {0, {0}, 0};
  Fn.u.pPlain = pFn;
  return pFn ? add_exit_fn(Fn) : -1;
}

/* The handle the compiler passes to __cxa_atexit for this program. */
void* __dso_handle = &__dso_handle;

int __cxa_atexit(void (*pFn)(void*), void* pArg, void* pDso) {
  (void)pDso;
  EXIT_FN Fn = {1, {0}, pArg};
  Fn.u.pWithArg = pFn;
  return pFn ? add_exit_fn(Fn) : -1;
}

/* Runs every handler, newest first. Each is taken off its block before it
 * runs, so a handler that registers another, or calls exit, never makes one
 * run twice. */
static void run_exit_fns(void) {
  for (;;) {
    while (g_pTop->nCount == 0 && g_pTop->pNext != 0) {
      EXIT_BLOCK* pDone = g_pTop;
      g_pTop = pDone->pNext;
      free(pDone);
    }
    if (g_pTop->nCount == 0) return;
    EXIT_FN Fn = g_pTop->Fns[--g_pTop->nCount];
    if (Fn.nWithArg)
      Fn.u.pWithArg(Fn.pArg);
    else
      Fn.u.pPlain();
  }
}

/* Whether run_exit_fns has anything to do: one test for the usual case,
 * no handlers and no block but the first. */
static inline int exit_fns_pending(void) { return (g_pTop->nCount | (uintptr_t)g_pTop->pNext) != 0; }

/* ulib.mod's exit, called through its import slot rather than the import
 * library's jump to it (one piece of code fewer to translate). */
extern void (*const quoll_real_exit_slot)(int nExitCode) __asm__("__imp__exit") __attribute__((noreturn));

void __wrap_exit(int nExitCode) {
  if (__builtin_expect(exit_fns_pending(), 0)) run_exit_fns();
  quoll_real_exit_slot(nExitCode);
}

/* ------------------------------------------------ static constructors */

/* The linker's lists of static constructors and destructors (the .ctors
 * and .dtors sections): a count or -1 first, then the functions, then 0.
 * Constructors run last to first, destructors first to last. The compiler
 * puts destructors there only with -fno-use-cxa-atexit; by default it
 * registers each with atexit when its constructor is done. */
typedef void (*ctor_fn)(void);
extern ctor_fn __CTOR_LIST__[];
extern ctor_fn __DTOR_LIST__[];

static void run_dtor_list(void) {
  for (unsigned long i = 1; __DTOR_LIST__[i]; i++) __DTOR_LIST__[i]();
}

/* The constructors, then the destructor list's registration: registered
 * after the constructors' own registrations, so it runs before any
 * destructor that the constructors registered. Out of line: most programs
 * have neither list. */
static void __attribute__((noinline)) run_static_lists(void) {
  unsigned long n = (unsigned long)__CTOR_LIST__[0];
  if (n == (unsigned long)-1)
    for (n = 0; __CTOR_LIST__[n + 1]; n++) {
    }
  for (unsigned long i = n; i >= 1; i--) __CTOR_LIST__[i]();
  if (__DTOR_LIST__[1]) atexit(run_dtor_list);
}

/* Both lists empty is their first entry after the count being the end,
 * whichever form the count has: one test for both. */
static inline int static_lists_empty(void) {
  return ((uintptr_t)__CTOR_LIST__[1] | (uintptr_t)__DTOR_LIST__[1]) == 0;
}

/* gcc calls __main at the top of main. Nothing is left for it to do: main
 * is reached only through start_main, which has run the constructors by
 * then, whichever way main was compiled; and no program code runs before
 * start_main. Empty, it is one instruction to translate. */
void __main(void) {}

/* ---------------------------------------------------------- start-up */

/* The environment vector main gets, kept for a C library that has an
 * environ of its own (the --std-c programs' newlib takes it before main). */
char** __quoll_envp;

typedef int (*main_fn)(int argc, char** argv, char** envp);

/* main after the static lists, for a program that has either. */
static int __attribute__((noinline)) lists_then_main(int argc, char** argv, char** envp) {
  run_static_lists();
  return main(argc, argv, envp);
}

/* What main_startup calls in place of main: on the user area it has set
 * up, so constructors can use files and the environment. Each process runs
 * this once, and each distinct piece of code it runs costs a translation on
 * the emulated processor, and so does each branch: so the usual path (no
 * constructors, no handlers) is straight. The function called is main or,
 * with static lists, lists_then_main, chosen without a branch (the empty
 * asm keeps the compiler from making one); run_exit_fns is called only
 * when there are handlers. */
static int start_main(int argc, char** argv, char** envp) {
  __quoll_envp = envp;
  uintptr_t bLists = !static_lists_empty();
  __asm__("" : "+r"(bLists));
  uintptr_t dwMain = (uintptr_t)main, dwLists = (uintptr_t)lists_then_main;
  main_fn pMain = (main_fn)(dwMain ^ ((dwMain ^ dwLists) & (0 - bLists)));
  int nResult = pMain(argc, argv, envp);
  if (__builtin_expect(exit_fns_pending(), 0)) run_exit_fns();
  return nResult;
}

/* ulib.mod's main_startup, called through its import slot rather than the
 * import library's jump to it (one piece of code fewer to translate). */
extern void (*const quoll_main_startup_slot)(uint32_t dwMain, uint32_t dwUArea) __asm__("__imp__main_startup")
    __attribute__((noreturn));

void quoll_start(void) {
  quoll_main_startup_slot((uint32_t)(uintptr_t)start_main, (uint32_t)(uintptr_t)g_UArea);
}
