/* Guest code that is hard on the engine's translated code, shared by the
 * programs that exercise it alone (blocks.c, selfmod.c) and the soak program
 * that runs it beside other work. A program defines the routines it wants
 * (WANT_RUN_BLOCKS, WANT_PATCHED_SUM) and includes this once: a routine
 * left out leaves its section out of the image. */
#ifndef QUOLL_TESTS_HOSTILE_CODE_H
#define QUOLL_TESTS_HOSTILE_CODE_H

#ifdef WANT_RUN_BLOCKS
#define CODE_BLOCKS 100000

/* run_blocks(): runs CODE_BLOCKS distinct basic blocks (each "inc eax; jmp
 * to the next one") and returns their count. In a section of its own, so
 * that the code the engine looks through for x87 instructions when each
 * process starts stays small. */
int run_blocks(void);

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
#endif

#ifdef WANT_PATCHED_SUM
/* patched_sum(n): for i = 1..n, patch "mov eax, imm32" to i & 0xFF, run it
 * and add eax up, in a section both writable and executable. */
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
#endif

#endif
