/* crunch: a compute-bound program for the debugger's cost: an FNV-1a hash
 * over N counter values (the first argument, default 20 million), printed,
 * with no kernel call in the loop. */
#include <quoll.h>

static uint32_t number(const char* s) {
  uint32_t n = 0;
  while (*s >= '0' && *s <= '9') n = n * 10 + (uint32_t)(*s++ - '0');
  return n;
}

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? number(argv[1]) : 20000000u;
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; i++) h = (h ^ i) * 16777619u;
  printf("%08x\n", (unsigned)h);
  return 0;
}
