/* A routine that patches itself each round: it writes the round's number
 * into the immediate of an instruction it runs next, in a section that is
 * both writable and executable. Every round must run the byte it wrote,
 * for far more rounds than translated code of one address could be kept. */
#include <quoll.h>

#define ROUNDS 100000

/* patched_sum(n): for i = 1..n, patch "mov eax, imm32" to i & 0xFF, run it
 * and add eax up. */
unsigned patched_sum(unsigned n);

__asm__(".section .smc,\"wx\"\n"
        ".globl _patched_sum\n"
        "_patched_sum:\n"
        "  pushl %ebx\n"
        "  movl 8(%esp), %ebx\n"
        "  xorl %ecx, %ecx\n"
        "  xorl %edx, %edx\n"
        "1:\n"
        "  incl %ecx\n"
        "  movb %cl, 2f + 1\n"
        "2:\n"
        "  movl $0, %eax\n"
        "  addl %eax, %edx\n"
        "  cmpl %ebx, %ecx\n"
        "  jne 1b\n"
        "  movl %edx, %eax\n"
        "  popl %ebx\n"
        "  ret\n"
        ".text\n");

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  unsigned want = 0;
  for (unsigned i = 1; i <= ROUNDS; i++) want += i & 0xFF;
  unsigned got = patched_sum(ROUNDS);
  printf("%d rounds patched: sum %u, expected %u\n", ROUNDS, got, want);
  return got == want ? 0 : 1;
}
