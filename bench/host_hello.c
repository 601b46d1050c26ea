/* The host's own hello, the reference for quoll-run's whole-process start-up. */
#include <stdio.h>

int main(void) {
  printf("Hello from the host.\n");
  return 7;
}
