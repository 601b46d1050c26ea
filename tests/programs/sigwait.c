/* Waits for Ctrl-C in pause, in two threads: each interrupt runs the handler
 * once, and the third ends the program with status 43. A thread back from
 * pause says so: the interrupt has been handled, and the next one is not
 * a second Ctrl-C while the first is pending. */
#include <quoll.h>

static volatile int g_nCaught;

static void on_interrupt(uint32_t dwParam) {
  g_nCaught++;
  printf("caught %d (%d)\n", g_nCaught, dwParam);
  if (g_nCaught == 3) exit(40 + g_nCaught);
}

static void wait_for_ever(void) {
  for (;;) {
    pause();
    printf("handled %d\n", g_nCaught);
  }
}

static int wait_in_pause(uint32_t dwParam) {
  (void)dwParam;
  wait_for_ever();
  return 0;
}

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  if (set_signal_handler(SIG_COUNT, on_interrupt, 0) != -1) return 1;
  if (set_signal_handler(SIG_INT, (void (*)(uint32_t))0x1000, 0) != -1) return 2;
  if (set_signal_handler(SIG_INT, on_interrupt, 7) != 0) return 3;
  if (create_thread((uint32_t)(uintptr_t)wait_in_pause, 0, 3, 0x10000) <= 0) return 4;
  printf("waiting\n");
  wait_for_ever();
  return 0;
}
