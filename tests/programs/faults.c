/* Fault reports: a fault three calls deep in the program, one inside a
 * ulib.mod function given a bad pointer, and two hostile stacks (a frame
 * pointer that loops, one into unmapped memory) whose walk must end
 * cleanly. faults.cmake finds the lines the report must name by the
 * "line:" comments. */
#include <quoll.h>

static volatile int* nowhere;

__attribute__((noinline)) static int deep(int n) {
  return nowhere[n]; /* line: deep */
}
__attribute__((noinline)) static int middle(int n) {
  return deep(n) + 1; /* line: middle */
}
__attribute__((noinline)) static int outer(int n) {
  return middle(n) + 2; /* line: outer */
}

__attribute__((noinline)) static int measure(const char* name) {
  return (int)strlen(name); /* line: measure */
}
__attribute__((noinline)) static int name_length(void) {
  return measure((const char*)0x10) + 1; /* line: name_length */
}

/* The frame pointer is set to `fp`, then the code faults at once. */
__attribute__((noinline)) static void fault_with_frame(unsigned fp) {
  __asm__ volatile("mov %0, %%ebp\n\tmovl 0, %%eax" : : "c"(fp) : "eax", "memory");
}

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  if (strcmp(argv[1], "deep") == 0) return outer(0); /* line: main deep */
  if (strcmp(argv[1], "ulib") == 0) return name_length(); /* line: main ulib */
  if (strcmp(argv[1], "loop") == 0) {
    /* A frame on the stack whose caller's frame is itself. */
    volatile unsigned frame[2];
    frame[0] = (unsigned)frame;
    frame[1] = (unsigned)&main + 1;
    fault_with_frame((unsigned)frame);
  }
  if (strcmp(argv[1], "unmapped") == 0) fault_with_frame(0xfff00000u);
  return 2;
}
