/* raise and abort in a --std-c program: a signal with a handler runs it, one
 * without ends the program with status 128 + the signal (SIGTERM 143,
 * abort's SIGABRT 134), as a POSIX shell reports such an end. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static void on_usr1(int nSig) { printf("handler for signal %d\n", nSig); }

int main(int argc, char** argv) {
  (void)argv;
  if (signal(SIGUSR1, on_usr1) == SIG_ERR) return 1;
  raise(SIGUSR1);
  printf("still running\n");
  if (argc > 1) abort();
  raise(SIGTERM);
  printf("not reached\n");
  return 0;
}
