/* racy: four threads each add 1 to a shared counter a million times with
 * no lock, the read and the write apart as a compiler without optimisation
 * leaves them; prints the total. Fixed quanta end between blocks and never
 * split the read from the write; a chaos seed does, and the total is less. */
#include <quoll.h>

#define THREADS 4
#define ROUNDS 1000000

static volatile int racy;

static void adder(uint32_t dwParam) {
  (void)dwParam;
  for (int i = 0; i < ROUNDS; i++) racy = racy + 1;
}

int main(void) {
  int tids[THREADS];
  for (int i = 0; i < THREADS; i++) tids[i] = create_thread((uint32_t)(uintptr_t)adder, (uint32_t)i, 3, 0x4000);
  for (int i = 0; i < THREADS; i++) {
    int nCode = 0;
    waittid(tids[i], &nCode);
  }
  printf("total %d\n", racy);
  return 0;
}
