/* A program of 100,000 distinct basic blocks (300 KB of code), run twice:
 * more code than the engine keeps translated at once, so that its
 * translated code is dropped and made again in the middle of the run. */
#include <quoll.h>

#define BLOCKS 100000

int run_blocks(void);

/* Each block: inc eax; jmp to the next one. */
__asm__(".section .blocks,\"x\"\n"
        ".globl _run_blocks\n"
        "_run_blocks:\n"
        "  xorl %eax, %eax\n"
        "  .rept 100000\n"
        "  incl %eax\n"
        "  jmp 1f\n"
        "1:\n"
        "  .endr\n"
        "  ret\n"
        ".text\n");

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  int ok = 0;
  for (int round = 0; round < 2; round++) {
    int n = run_blocks();
    printf("round %d: %d blocks\n", round, n);
    ok += n == BLOCKS;
  }
  return ok;
}
