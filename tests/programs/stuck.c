/* Waits on a semaphore that nothing posts, with a handler for Ctrl-C but no
 * thread in pause: Ctrl-C could not wake it, so the run ends with the
 * deadlock report (status 255) rather than waiting for one. */
#include <quoll.h>

static void on_interrupt(uint32_t dwParam) { (void)dwParam; }

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  set_signal_handler(SIG_INT, on_interrupt, 0);
  int nSem = sem_create("", 1, 0);
  printf("stuck\n");
  sem_wait((uint32_t)nSem);
  return 0;
}
