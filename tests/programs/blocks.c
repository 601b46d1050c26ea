/* A program of 100,000 distinct basic blocks (300 KB of code), run twice:
 * more code than the engine keeps translated at once, so that its
 * translated code is dropped and made again in the middle of the run. */
#include <quoll.h>

#define WANT_RUN_BLOCKS
#include "hostile_code.h"

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  int ok = 0;
  for (int round = 0; round < 2; round++) {
    int n = run_blocks();
    printf("round %d: %d blocks\n", round, n);
    ok += n == CODE_BLOCKS;
  }
  return ok;
}
