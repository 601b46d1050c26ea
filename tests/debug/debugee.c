/* A program for the GDB session tests: a global that a watchpoint
 * watches, a local to print, a call into ulib.mod, three threads and,
 * when asked, a fault (a load, or an INT the kernel refuses). */
#include <quoll.h>

int counter = 7;
static volatile int done_threads;

static int measure(const char* text) {
  int length = (int)strlen(text);
  counter = counter + length;
  return length;
}

static void worker(uint32_t param) {
  while (done_threads < 100) done_threads = done_threads + (int)param;
}

static int crash(int* where) {
  int seen = counter + 1;
  return *where + seen;
}

/* An INT to a vector with no kernel gate: a fault at the INT itself. */
static void refused_gate(void) { __asm__ volatile("int $0x51"); }

int main(int argc, char** argv) {
  int total = measure("quoll");
  printf("measured %d, counter %d\n", total, counter);
  if (argc > 1 && argv[1][0] == 't') {
    int a = create_thread((uint32_t)worker, 1, 0, 0);
    int b = create_thread((uint32_t)worker, 1, 0, 0);
    waittid(a, 0);
    waittid(b, 0);
  }
  if (argc > 1 && argv[1][0] == 'f') return crash((int*)0);
  if (argc > 1 && argv[1][0] == 'i') refused_gate();
  return 0;
}
