/* A routine that patches itself each round: it writes the round's number
 * into the immediate of an instruction it runs next, in a section that is
 * both writable and executable. Every round must run the byte it wrote,
 * for far more rounds than translated code of one address could be kept. */
#include <quoll.h>

#define ROUNDS 100000

#define WANT_PATCHED_SUM
#include "hostile_code.h"

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  unsigned want = 0;
  for (unsigned i = 1; i <= ROUNDS; i++) want += i & 0xFF;
  unsigned got = patched_sum(ROUNDS);
  printf("%d rounds patched: sum %u, expected %u\n", ROUNDS, got, want);
  return got == want ? 0 : 1;
}
