// Kernel call sites of ulib.mod.
//
// Gate 0x50 calls go through system_call() with one parameter word. Gate 0x52
// calls go through kcall52<N>(args...), which emits the pushes, the call of
// int52_gate and the caller's "add esp, imm8" clean-up inline at the call
// site. The gate derives the argument count from that clean-up instruction,
// so it is never left to the compiler: every gate 0x52 call in the library
// must use kcall52, and the argument count is checked at compile time against
// the one list of kernel calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quoll/kernel_abi.h>  // SC_PARAM

enum : int {
#define KCALL(num, name, gate, argc, ...) SCTYPE_##name = num,
#include <quoll/kernel_calls.def>
#undef KCALL
};

namespace kc {

constexpr int gate_of(int n) {
  switch (n) {
#define KCALL(num, name, gate, argc, ...) case num: return gate;
#include <quoll/kernel_calls.def>
#undef KCALL
    default: return 0;
  }
}

constexpr int argc_of(int n) {
  switch (n) {
#define KCALL(num, name, gate, argc, ...) case num: return argc;
#include <quoll/kernel_calls.def>
#undef KCALL
    default: return -1;
  }
}

// Every kernel argument is one 32-bit word; pointers are addresses in the
// calling process and 16-bit values arrive zero-extended.
inline uint32_t word(uint32_t v) { return v; }
inline uint32_t word(int32_t v) { return static_cast<uint32_t>(v); }
inline uint32_t word(uint16_t v) { return v; }
inline uint32_t word(long v) { return static_cast<uint32_t>(v); }
inline uint32_t word(unsigned long v) { return static_cast<uint32_t>(v); }
inline uint32_t word(const volatile void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// One asm body per argument count. Inputs are registers or immediates only:
// a stack-relative memory operand would be wrong once the pushes have moved
// ESP. EAX, ECX and EDX are outputs (the kernel may change all three), which
// also lets the compiler place inputs in them.
#define KC_ASM_TAIL(bytes) "call _int52_gate\n\taddl $" #bytes ", %%esp"

template <int N>
[[gnu::always_inline]] inline int gate52() {
  int r, c, d;
  asm volatile("pushl %[n]\n\t" KC_ASM_TAIL(4)
               : "=a"(r), "=c"(c), "=d"(d) : [n] "i"(N) : "memory", "cc");
  return r;
}
template <int N>
[[gnu::always_inline]] inline int gate52(uint32_t a) {
  int r, c, d;
  asm volatile("pushl %[a]\n\tpushl %[n]\n\t" KC_ASM_TAIL(8)
               : "=a"(r), "=c"(c), "=d"(d) : [n] "i"(N), [a] "ri"(a) : "memory", "cc");
  return r;
}
template <int N>
[[gnu::always_inline]] inline int gate52(uint32_t a, uint32_t b) {
  int r, c, d;
  asm volatile("pushl %[b]\n\tpushl %[a]\n\tpushl %[n]\n\t" KC_ASM_TAIL(12)
               : "=a"(r), "=c"(c), "=d"(d) : [n] "i"(N), [a] "ri"(a), [b] "ri"(b) : "memory", "cc");
  return r;
}
template <int N>
[[gnu::always_inline]] inline int gate52(uint32_t a, uint32_t b, uint32_t c3) {
  int r, c, d;
  asm volatile("pushl %[c3]\n\tpushl %[b]\n\tpushl %[a]\n\tpushl %[n]\n\t" KC_ASM_TAIL(16)
               : "=a"(r), "=c"(c), "=d"(d)
               : [n] "i"(N), [a] "ri"(a), [b] "ri"(b), [c3] "ri"(c3) : "memory", "cc");
  return r;
}
template <int N>
[[gnu::always_inline]] inline int gate52(uint32_t a, uint32_t b, uint32_t c3, uint32_t d4) {
  int r, c, d;
  asm volatile("pushl %[d4]\n\tpushl %[c3]\n\tpushl %[b]\n\tpushl %[a]\n\tpushl %[n]\n\t" KC_ASM_TAIL(20)
               : "=a"(r), "=c"(c), "=d"(d)
               : [n] "i"(N), [a] "ri"(a), [b] "ri"(b), [c3] "ri"(c3), [d4] "ri"(d4) : "memory", "cc");
  return r;
}
template <int N>
[[gnu::always_inline]] inline int gate52(uint32_t a, uint32_t b, uint32_t c3, uint32_t d4, uint32_t e5) {
  int r, c, d;
  asm volatile("pushl %[e5]\n\tpushl %[d4]\n\tpushl %[c3]\n\tpushl %[b]\n\tpushl %[a]\n\tpushl %[n]\n\t" KC_ASM_TAIL(24)
               : "=a"(r), "=c"(c), "=d"(d)
               : [n] "i"(N), [a] "ri"(a), [b] "ri"(b), [c3] "ri"(c3), [d4] "ri"(d4), [e5] "ri"(e5)
               : "memory", "cc");
  return r;
}
#undef KC_ASM_TAIL

}  // namespace kc

// A gate 0x52 kernel call with its exact argument list.
template <int N, typename... A>
[[gnu::always_inline]] inline int kcall52(A... args) {
  static_assert(kc::gate_of(N) == 52, "kernel call does not go through gate 0x52");
  static_assert(kc::argc_of(N) == static_cast<int>(sizeof...(A)), "wrong argument count for this kernel call");
  return kc::gate52<N>(kc::word(args)...);
}

extern "C" {
int system_call(int nType, uint32_t dwParam);
int sys_call(SC_PARAM* pSC);
void int50_gate(SC_PARAM* pSC);
int int52_gate(int nType, ...);
}

// A gate 0x50 kernel call, checked against the list like kcall52.
template <int N>
inline int kcall50(uint32_t dwParam) {
  static_assert(kc::gate_of(N) == 50, "kernel call does not go through gate 0x50");
  return system_call(N, dwParam);
}
template <int N>
inline int kcall50(const volatile void* p) { return kcall50<N>(kc::word(p)); }
