// The native engine's runner: the host process guest code runs in.
//
// Built as a static 64-bit executable with no C library, linked far above
// the 4 GiB a 32-bit guest can address, and started by the engine under
// ptrace. Before it stops for the first time it closes every descriptor
// but the guest memory (3), forbids new privileges and installs a seccomp
// filter that sends every system call, of any architecture and from any
// address, to the tracer. From then on the runner makes no call of its
// own: the tracer enters guest code by setting the registers (a 32-bit code
// segment), and asks for mappings by pointing the runner at `gadget` below,
// a system call followed by a breakpoint, with the call in the registers.
// A system call from anywhere else, the runner's own code included, is
// refused by the tracer as a fault of the guest.
#include <stddef.h>

#define NR_PRCTL 157
#define NR_SECCOMP 317
#define NR_CLOSE_RANGE 436
#define NR_EXIT_GROUP 231
#define PR_SET_NO_NEW_PRIVS 38
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_RET_TRACE 0x7ff00000U
#define BPF_RET_K 0x06

struct sock_filter { unsigned short code; unsigned char jt, jf; unsigned int k; };
struct sock_fprog { unsigned short len; const struct sock_filter* filter; };

// A system call of up to three arguments, the others zero (prctl checks them).
static long sys3(long nr, long a, long b, long c) {
  long r;
  register long r10 __asm__("r10") = 0;
  register long r8 __asm__("r8") = 0;
  register long r9 __asm__("r9") = 0;
  __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return r;
}

static const struct sock_filter kFilter[] = {{BPF_RET_K, 0, 0, SECCOMP_RET_TRACE}};

__attribute__((noreturn)) void runner_main(void) {
  // A failed step ends the runner with a status the engine names.
  if (sys3(NR_CLOSE_RANGE, 0, 2, 0) != 0 || sys3(NR_CLOSE_RANGE, 4, ~0U, 0) != 0) sys3(NR_EXIT_GROUP, 111, 0, 0);
  if (sys3(NR_PRCTL, PR_SET_NO_NEW_PRIVS, 1, 0) != 0) sys3(NR_EXIT_GROUP, 112, 0, 0);
  struct sock_fprog prog = {1, kFilter};
  if (sys3(NR_SECCOMP, SECCOMP_SET_MODE_FILTER, 0, (long)&prog) != 0) sys3(NR_EXIT_GROUP, 113, 0, 0);
  // The first stop says the runner is ready; the tracer takes the address
  // past it as the gadget's.
  __asm__ volatile(
      "1: int3\n"
      "   syscall\n"
      "   jmp 1b\n");
  __builtin_unreachable();
}

__attribute__((naked, noreturn)) void _start(void) {
  __asm__ volatile("and $-16, %rsp\n call runner_main\n");
}
