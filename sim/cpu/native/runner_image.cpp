// The runner executable, built from runner.c, kept inside the program so
// that quoll-run needs no file beside it.
#ifndef QUOLL_RUNNER_PATH
#error "QUOLL_RUNNER_PATH names the built runner"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl quoll_runner_image\n"
    "quoll_runner_image:\n"
    ".incbin \"" QUOLL_RUNNER_PATH "\"\n"
    ".globl quoll_runner_image_end\n"
    "quoll_runner_image_end:\n"
    ".previous\n");
