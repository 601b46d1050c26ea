#include "cpu/unicorn/fiber.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "cpu/engine.h"

#if !defined(__x86_64__)
#error "the engine's fiber switch is written for x86-64 hosts"
#endif

// quoll_fiber_switch(save, to): saves the callee-saved registers on the
// current stack, stores its pointer in *save, and continues on the stack
// `to` where an earlier switch (or the fiber's set-up) left the same frame.
// The SSE and x87 control words are not switched: neither side changes
// them (the x87 fix-up restores the host's x87 state itself). It leaves
// through an indirect jump, not a return: the return predictor holds the
// other stack's addresses, the jump's own predictor learns both targets.
// quoll_fiber_start: where a new fiber's first switch returns to, with the
// entry in r12 and its argument in r13; the end of every unwind.
asm(R"(
  .text
  .globl quoll_fiber_switch
  .type quoll_fiber_switch,@function
quoll_fiber_switch:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  pushq %r12
  .cfi_adjust_cfa_offset 8
  pushq %r13
  .cfi_adjust_cfa_offset 8
  pushq %r14
  .cfi_adjust_cfa_offset 8
  pushq %r15
  .cfi_adjust_cfa_offset 8
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  popq %rax
  jmpq *%rax
  .cfi_endproc
  .size quoll_fiber_switch, .-quoll_fiber_switch

  .globl quoll_fiber_start
  .type quoll_fiber_start,@function
quoll_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r13, %rdi
  callq *%r12
  ud2
  .cfi_endproc
  .size quoll_fiber_start, .-quoll_fiber_start
)");

extern "C" void quoll_fiber_start();

namespace quoll::cpu {

Fiber::Fiber(Entry entry, void* arg, size_t stack_size) : entry_(entry), arg_(arg) {
  mapped_ = (stack_size + 0xFFF) / 0x1000 * 0x1000 + kGuard;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  stack_ = p;
  // An overflow of the emulator's stack faults instead of writing below it.
  if (mprotect(p, kGuard, PROT_NONE) != 0) {
    int e = errno;
    munmap(p, mapped_);
    throw CpuError(std::string("CPU engine: guard page of the emulator stack: ") + std::strerror(e));
  }
  // The frame quoll_fiber_switch pops: r15, r14, r13 (arg), r12 (entry),
  // rbx, rbp, then the return address. quoll_fiber_start begins with the
  // stack 16-byte aligned, as a call expects.
  auto* top = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(p) + mapped_) - 2;
  uint64_t* sp = top - 7;
  sp[0] = 0;                                          // r15
  sp[1] = 0;                                          // r14
  sp[2] = reinterpret_cast<uint64_t>(this);           // r13
  sp[3] = reinterpret_cast<uint64_t>(&Fiber::start);  // r12
  sp[4] = 0;                                          // rbx
  sp[5] = 0;                                          // rbp
  sp[6] = reinterpret_cast<uint64_t>(&quoll_fiber_start);
  fiber_sp_ = sp;
}

Fiber::~Fiber() {
  if (!stack_) return;
#ifdef QUOLL_FIBER_ASAN
  // The fiber's frames never return: their poisoned locals would stay in
  // the shadow of whatever is mapped here next.
  __asan_unpoison_memory_region(static_cast<uint8_t*>(stack_) + kGuard, mapped_ - kGuard);
#endif
  munmap(stack_, mapped_);
}

void Fiber::start(void* self) {
  auto* f = static_cast<Fiber*>(self);
#ifdef QUOLL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->caller_bottom_, &f->caller_size_);
#endif
  f->entry_(f->arg_);
  __builtin_trap();  // an entry never returns
}

}  // namespace quoll::cpu
