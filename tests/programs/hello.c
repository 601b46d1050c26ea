/*
 * Prints one line, then ends with 7 as its exit status.
 */
#include <quoll.h>

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  printf("Hello from Quoll.\n");
  return 7;
}
