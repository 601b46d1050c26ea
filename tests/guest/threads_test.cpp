// Threads on the stand-in kernel: start in the library's thread entry, end
// through call 10, waittid, and preemption through the scheduler entry that
// keeps every register and flag.
#include <gtest/gtest.h>

#include <string>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::harness::Options;

namespace {

// f(struct { n; out; }*): a loop whose every block needs the registers and
// the carry flag left by the one before; stores a digest of all registers.
std::vector<uint8_t> digest_loop() {
  std::vector<uint8_t> c = {
      0x53, 0x56, 0x57, 0x55,                    // push ebx, esi, edi, ebp
      0x8B, 0x44, 0x24, 0x14,                    // mov eax,[esp+20]
      0x8B, 0x08,                                // mov ecx,[eax]
      0xB8, 0x78, 0x56, 0x34, 0x12,              // mov eax,0x12345678
      0xBB, 0xF0, 0xDE, 0xBC, 0x9A,              // mov ebx,0x9abcdef0
      0xBA, 0x3C, 0x2D, 0x1E, 0x0F,              // mov edx,0x0f1e2d3c
      0xBE, 0x78, 0x69, 0x5A, 0x4B,              // mov esi,0x4b5a6978
      0xBF, 0xB4, 0xA5, 0x96, 0x87,              // mov edi,0x8796a5b4
      0xBD, 0xF0, 0xE1, 0xD2, 0xC3,              // mov ebp,0xc3d2e1f0
      0xF8,                                      // clc
  };
  size_t loop = c.size();
  c.insert(c.end(), {
      0x11, 0xD8,                                // L: adc eax,ebx (carry from the last add)
      0xC1, 0xC3, 0x05,                          // rol ebx,5
      0x11, 0xF2,                                // adc edx,esi
      0x31, 0xC6,                                // xor esi,eax
      0x01, 0xD7,                                // add edi,edx
      0x8D, 0x6C, 0x7D, 0x07,                    // lea ebp,[ebp+edi*2+7]
      0x49,                                      // dec ecx
      0x75, 0x00,                                // jnz L
  });
  c.back() = static_cast<uint8_t>(static_cast<int>(loop) - static_cast<int>(c.size()));
  c.insert(c.end(), {
      0x31, 0xD8, 0x31, 0xD0, 0x31, 0xF0, 0x31, 0xF8, 0x31, 0xE8,  // xor eax, ebx/edx/esi/edi/ebp
      0x8B, 0x54, 0x24, 0x14,                    // mov edx,[esp+20]
      0x89, 0x42, 0x04,                          // mov [edx+4],eax
      0x5D, 0x5F, 0x5E, 0x5B, 0xC3,              // pop ebp, edi, esi, ebx; ret
  });
  return c;
}

GuestProcess start(uint64_t quantum, std::string engine = quoll::cpu::default_engine_name()) {
  Options o = quoll::harness::default_options();
  o.machine.engine.name = std::move(engine);
  o.machine.engine.blocks_per_quantum = quantum;
  return GuestProcess::with_ulib(o);
}

TEST(Threads, StartRunAndEndThroughTheLibraryEntries) {
  GuestProcess p = start(20000);
  uint32_t f = p.code(digest_loop());
  uint32_t arg = p.alloc(8);
  p.set_u32(arg, 1000);
  p.clear_trace();
  uint32_t tid = p.call("create_thread", {f, arg, 0xFFFFFFFF, 0x8000});
  ASSERT_NE(static_cast<int32_t>(tid), -1);
  auto creates = p.calls(9);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].args[3], 3u) << "a negative state becomes 3";
  uint32_t code = p.alloc(4, 0xAA);
  EXPECT_EQ(p.call("waittid", {tid, code}), tid);
  EXPECT_EQ(p.u32(code), 0u) << "a thread that returns ends through call 10 with id 0";
  auto removes = p.calls(10);
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].args[0], 0u);
  EXPECT_EQ(removes[0].tid, tid);
  uint32_t direct = p.alloc(8);
  p.set_u32(direct, 1000);
  ASSERT_TRUE(p.try_call(f, std::vector<uint32_t>{direct}));
  EXPECT_EQ(p.u32(arg + 4), p.u32(direct + 4)) << "the thread got its function and parameter";
}

// Runs the digest loop over `n` rounds alone, then in two threads at once;
// each thread must end with the digest of the lone run. Gives the number
// of diversions into the scheduler entry (call 4) while the two ran.
size_t digest_alone_then_in_two_threads(GuestProcess& p, uint32_t n, const std::string& what) {
  uint32_t f = p.code(digest_loop());
  uint32_t alone = p.alloc(8);
  p.set_u32(alone, n);
  EXPECT_TRUE(p.try_call(f, std::vector<uint32_t>{alone})) << what;
  uint32_t args[2], tids[2];
  p.clear_trace();
  for (int i = 0; i < 2; ++i) {
    args[i] = p.alloc(8);
    p.set_u32(args[i], n);
    tids[i] = p.call("create_thread", {f, args[i], 3, 0x4000});
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.call("waittid", {tids[i], p.alloc(4)}), tids[i]) << what;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.u32(args[i] + 4), p.u32(alone + 4)) << what << " thread " << i;
  return p.calls(4).size();
}

// Two threads share the CPU with a quantum of a few blocks, so each is
// diverted into the scheduler entry at many points of the loop; each must
// compute what the loop computes when it runs alone. Quanta of a few
// blocks are the Unicorn engine's alone (the native engine's are
// milliseconds of running time), so this one runs there whatever engine
// the others get.
TEST(ThreadsExactScheduling, PreemptionEveryFewBlocksKeepsEveryRegisterAndFlag) {
  for (uint64_t quantum : {1u, 2u, 3u, 7u, 50u}) {
    GuestProcess p = start(quantum, "unicorn");
    const uint32_t n = 3000;
    const std::string what = "quantum " + std::to_string(quantum);
    EXPECT_GT(digest_alone_then_in_two_threads(p, n, what), n / (quantum * 4)) << what << ": the threads were diverted";
  }
}

// The same on whichever engine runs, at its own quantum: loops long enough
// that each thread is diverted a few times.
TEST(Threads, PreemptionKeepsEveryRegisterAndFlag) {
  GuestProcess p = start(2000);
  const uint32_t n = p.machine().engine().budget_is_deterministic() ? 40000 : 40000000;
  EXPECT_GE(digest_alone_then_in_two_threads(p, n, "quantum 2000"), 4u) << "the threads were diverted";
}

// A thread whose stack pointer is on unmapped memory cannot be diverted
// into the scheduler entry when its quantum ends: it faults there, as the
// push of its place would on a real processor, instead of keeping the
// processor.
TEST(Threads, AThreadWithNoStackFaultsWhenItsQuantumEnds) {
  GuestProcess p = start(5);
  // mov esp,0x10; jmp $
  uint32_t spin = p.code(std::vector<uint8_t>{0xBC, 0x10, 0x00, 0x00, 0x00, 0xEB, 0xFE});
  std::vector<uint32_t> create{spin, 0, 3, 0x4000};
  // The new thread may run, and the process end, before create_thread returns.
  if (auto tid = p.try_call(p.address_of("create_thread"), create)) {
    std::vector<uint32_t> wait{*tid, p.alloc(4)};
    EXPECT_FALSE(p.try_call(p.address_of("waittid"), wait)) << "the process ends with the fault";
  }
  ASSERT_TRUE(p.process().fault.has_value());
  const std::string& report = p.process().fault_report;
  EXPECT_NE(report.find("thread 3 faulted: write to unmapped memory at address 0x0000000c"), std::string::npos)
      << report;
}

TEST(Threads, RemoveThreadEndsAnotherThread) {
  GuestProcess p = start(5);
  // jmp $ : a thread that never yields on its own.
  uint32_t spin = p.code(std::vector<uint8_t>{0xEB, 0xFE});
  uint32_t tid = p.call("create_thread", {spin, 0, 3, 0x4000});
  EXPECT_EQ(p.call("remove_thread", {tid}), 0u);
  uint32_t code = p.alloc(4);
  EXPECT_EQ(p.call("waittid", {tid, code}), tid);
  EXPECT_EQ(static_cast<int32_t>(p.u32(code)), -1);
  EXPECT_EQ(static_cast<int32_t>(p.call("remove_thread", {tid})), -1) << "already gone";
}

}  // namespace

namespace {

// A thread that never yields shares the CPU with one that waits on the
// clock: the waiter's delay ends, on virtual time that the spinner's quanta
// move on.
TEST(Threads, ASpinningThreadDoesNotStarveADelay) {
  GuestProcess p = start(1000);
  uint32_t spin = p.code(std::vector<uint8_t>{0xEB, 0xFE});  // jmp $
  uint32_t tid = p.call("create_thread", {spin, 0, 3, 0x4000});
  uint64_t before = p.machine().now_ms();
  EXPECT_EQ(p.call("delay", {50}), 0u);
  EXPECT_GE(p.machine().now_ms(), before + 50);
  EXPECT_EQ(p.call("remove_thread", {tid}), 0u);
}

}  // namespace
