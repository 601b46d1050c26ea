// Signals: the library's scan of the signal table (called directly with a
// record of the test's), and the stand-in's raising and delivery in pause.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "code_builder.h"
#include "harness/guest_process.h"
#include "kernel/ipc.h"
#include "util/text.h"

using quoll::hex;
using quoll::harness::GuestProcess;
using quoll::kernel::RaiseResult;
using quoll::testing::Code;

namespace {

int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

constexpr uint32_t kSigBits = 409, kHandlers = 413, kParams = 541, kUAreaSize = 669;

struct Log {
  uint32_t cursor = 0, base = 0;
  explicit Log(GuestProcess& p) : cursor(p.alloc(4)), base(p.alloc(4 * 64)) { p.set_u32(cursor, base); }
  std::vector<uint32_t> entries(GuestProcess& p) const {
    std::vector<uint32_t> r;
    for (uint32_t a = base; a < p.u32(cursor); a += 4) r.push_back(p.u32(a));
    return r;
  }
};

// A handler that logs its argument, after setting `raise` in the pending word.
uint32_t handler(GuestProcess& p, const Log& log, uint32_t area, uint32_t raise = 0) {
  Code c;
  if (raise) c.set_bits(area + kSigBits, raise);
  c.mark_arg(log.cursor);
  return p.code(c.ret(0x5A5A).bytes());
}

TEST(SignalScan, RunsPendingHandlersInAscendingOrder) {
  struct Handler {
    int n;
    int kind;        // 0 valid, 1 entry 0, 2 entry below 0x80000000
    uint32_t raise;  // bits the handler sets
  };
  struct Case {
    const char* name;
    uint32_t pending;
    std::vector<Handler> handlers;
    std::vector<uint32_t> log;  // arguments seen: 100 + signal number
    uint32_t after;
    int scans;
  };
  const Case cases[] = {
      {"signals 0 and 2", 0x5, {{0, 0, 0}, {2, 0, 0}}, {100, 102}, 0, 1},
      {"invalid entry 0x7FFFFFFF stays pending", 0x8, {{3, 2, 0}}, {}, 0x8, 1},
      {"entry 0 stays pending, the next is delivered", 0x5, {{0, 1, 0}, {2, 0, 0}}, {102}, 0x1, 1},
      {"signal 31", 0x80000000u, {{31, 0, 0}}, {131}, 0, 1},
      {"signal 1 raises 4: same scan", 0x2, {{1, 0, 0x10}, {4, 0, 0}}, {101, 104}, 0, 1},
      {"signal 4 raises 1: next scan", 0x10, {{1, 0, 0}, {4, 0, 0x2}}, {104}, 0x2, 1},
      {"signal 4 raises 1: delivered by a second scan", 0x10, {{1, 0, 0}, {4, 0, 0x2}}, {104, 101}, 0, 2},
      {"a bit set meanwhile without handler is kept", 0x1, {{0, 0, 0x80}}, {100}, 0x80, 1},
      {"nothing pending", 0, {{0, 0, 0}}, {}, 0, 1},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    // A user area and record of the test's own, so that the process's is untouched.
    uint32_t area = p.alloc(kUAreaSize), rec = p.alloc(12);
    p.set_u32(rec + 8, area);
    Log log(p);
    for (const Handler& h : c.handlers) {
      uint32_t entry = h.kind == 0 ? handler(p, log, area, h.raise) : h.kind == 1 ? 0 : 0x7FFFFFFFu;
      p.set_u32(area + kHandlers + 4 * h.n, entry);
      p.set_u32(area + kParams + 4 * h.n, 100 + h.n);
    }
    p.set_u32(area + kSigBits, c.pending);
    for (int s = 0; s < c.scans; ++s) EXPECT_EQ(s32(p.call("user_signal_handling", {rec})), 0) << c.name;
    EXPECT_EQ(log.entries(p), c.log) << c.name;
    EXPECT_EQ(p.u32(area + kSigBits), c.after) << c.name << ": pending word " << hex(p.u32(area + kSigBits));
  }
}

TEST(SignalScan, NeedsARecordWithAUserArea) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t rec = p.alloc(12);
  EXPECT_EQ(s32(p.call("user_signal_handling", {0})), -1) << "no record";
  EXPECT_EQ(s32(p.call("user_signal_handling", {rec})), -1) << "record without user area";
}

TEST(SignalScan, IsInternalToTheLibrary) {
  GuestProcess p = GuestProcess::with_ulib();
  const auto* m = p.process().module_named("ulib.mod");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->image->find_export("user_signal_handling").has_value());
  EXPECT_TRUE(m->image->find_export("pause").has_value());
}

// The acknowledgement cannot be split by another thread: the scan's code
// holds a locked exclusive-or with a memory destination.
TEST(SignalScan, AcknowledgesWithALockedExclusiveOr) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t at = p.address_of("user_signal_handling");
  auto code = p.read(at, 256);
  bool found = false;
  for (size_t i = 0; i + 1 < code.size(); ++i)
    if (code[i] == 0xF0 && code[i + 1] == 0x31) found = true;  // lock xor r/m32, r32
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------- the kernel's side

struct Signals {
  GuestProcess& p;
  uint32_t area;
  explicit Signals(GuestProcess& g) : p(g), area(g.process().r3_export.dwUAreaAddr) {}
  uint32_t pending() const { return p.u32(area + kSigBits); }
  void set(int n, uint32_t entry, uint32_t param) {
    p.set_u32(area + kHandlers + 4 * n, entry);
    p.set_u32(area + kParams + 4 * n, param);
  }
  RaiseResult raise(int n) { return quoll::kernel::raise_signal(p.machine(), p.process(), n); }
};

TEST(Signal, RaiseSetsThePendingBitOfTheProcess) {
  GuestProcess p = GuestProcess::with_ulib();
  Signals s(p);
  ASSERT_NE(s.area, 0u) << "the start-up registered the user area";
  struct Case {
    int n;
    RaiseResult want;
    uint32_t pending;
  };
  const Case cases[] = {
      {5, RaiseResult::Raised, 0x20},  {0, RaiseResult::Raised, 0x21},
      {31, RaiseResult::Raised, 0x80000021u}, {5, RaiseResult::Raised, 0x80000021u},
      {32, RaiseResult::BadNumber, 0x80000021u}, {-1, RaiseResult::BadNumber, 0x80000021u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.raise(c.n), c.want) << "signal " << c.n;
    EXPECT_EQ(s.pending(), c.pending) << "signal " << c.n;
  }
  auto saved = p.process().r3_export;
  p.process().r3_export.dwUAreaAddr = 0;
  EXPECT_EQ(s.raise(1), RaiseResult::NoUserArea);
  p.process().r3_export = saved;
}

TEST(Signal, PauseDeliversAPendingSignalAndReturnsAtOnce) {
  GuestProcess p = GuestProcess::with_ulib();
  Signals s(p);
  Log log(p);
  s.set(2, handler(p, log, s.area), 0x22);
  s.set(6, handler(p, log, s.area), 0x66);
  ASSERT_EQ(s.raise(6), RaiseResult::Raised);
  ASSERT_EQ(s.raise(2), RaiseResult::Raised);
  uint64_t t0 = p.machine().now_ms();
  EXPECT_EQ(s32(p.call("pause")), 0);
  EXPECT_EQ(p.machine().now_ms(), t0);
  EXPECT_EQ(log.entries(p), (std::vector<uint32_t>{0x22, 0x66})) << "in ascending order, in the pausing thread";
  EXPECT_EQ(s.pending(), 0u);
}

TEST(Signal, PauseWaitsForARaiseAndKeepsTheCallersRegisters) {
  struct Case {
    const char* name;
    uint32_t invalid_pending;  // pending bits without a valid handler before the pause
  };
  const Case cases[] = {{"nothing pending", 0}, {"only a signal without handler pending", 0x8}};
  for (const Case& c : cases) {
    GuestProcess p = GuestProcess::with_ulib();
    Signals s(p);
    Log log(p);
    s.set(4, handler(p, log, s.area), 0x44);
    s.set(3, 0x1000, 0x33);
    p.set_u32(s.area + kSigBits, c.invalid_pending);
    // Another thread raises signal 4 through the kernel after 40 ms (its
    // kx_cpu_usage call stands for whatever makes the kernel raise one).
    p.override_call(70, [&](quoll::kernel::Call& call) {
      quoll::kernel::raise_signal(call.machine, call.process, 4);
      return std::optional<quoll::kernel::CallResult>{};
    });
    Code raiser;
    raiser.call(p.address_of("delay"), {40}).call(p.address_of("kx_cpu_usage"), {0}).ret();
    uint32_t tid = p.call("create_thread", {p.code(raiser.bytes()), 0, 3, 0x10000});
    ASSERT_GT(s32(tid), 0) << c.name;
    uint64_t t0 = p.machine().now_ms();
    quoll::cpu::Regs in;
    in.ebx = 0x11111111, in.esi = 0x22222222, in.edi = 0x33333333, in.ebp = 0x44444444;
    quoll::cpu::Regs out = p.call_with_regs("pause", {}, in);
    EXPECT_EQ(s32(out.eax), 0) << c.name;
    EXPECT_EQ(p.machine().now_ms() - t0, 40u) << c.name << ": returned with the raise";
    EXPECT_EQ(log.entries(p), (std::vector<uint32_t>{0x44})) << c.name;
    EXPECT_EQ(s.pending(), c.invalid_pending) << c.name << ": what has no handler stays pending";
    EXPECT_EQ(out.ebx, in.ebx) << c.name;
    EXPECT_EQ(out.esi, in.esi) << c.name;
    EXPECT_EQ(out.edi, in.edi) << c.name;
    EXPECT_EQ(out.ebp, in.ebp) << c.name;
  }
}

// Several threads wait in pause: one raise runs its handler once, in one of
// them, and leaves the signal no longer pending, so the next raise is
// delivered again. The handler waits in delay, so that the other threads
// have their turns while it runs; in the second case one of them begins its
// pause only then.
TEST(Signal, OneRaiseRunsItsHandlerOnceHoweverManyThreadsPause) {
  struct Case {
    const char* name;
    int pausers;          // threads that wait in pause from the start
    uint32_t handler_ms;  // how long the handler takes (delay)
    bool late_pauser;     // one more thread begins its pause while the handler runs
  };
  const Case cases[] = {
      {"three threads in pause", 3, 20, false},
      {"a pause that begins during the handler", 1, 20, true},
  };
  for (const Case& c : cases) {
    GuestProcess p = GuestProcess::with_ulib();
    Signals s(p);
    Log log(p);
    Code h;
    h.mark_arg(log.cursor);
    if (c.handler_ms) h.call(p.address_of("delay"), {c.handler_ms});
    s.set(4, p.code(h.ret().bytes()), 0x44);
    auto start = [&](uint32_t delay_ms) {
      // Waits `delay_ms`, then pauses again and again.
      Code t;
      if (delay_ms) t.call(p.address_of("delay"), {delay_ms});
      t.repeat(p.alloc(4), 100, [&](Code& b) { b.call(p.address_of("pause"), {}); });
      ASSERT_GT(s32(p.call("create_thread", {p.code(t.ret().bytes()), 0, 3, 0x10000})), 0) << c.name;
    };
    for (int i = 0; i < c.pausers; ++i) start(0);
    if (c.late_pauser) start(5);
    p.call("delay", {1});  // every thread is in pause now (the late one in its delay)
    for (int round = 1; round <= 2; ++round) {
      ASSERT_EQ(s.raise(4), RaiseResult::Raised) << c.name;
      p.call("delay", {50});
      EXPECT_EQ(log.entries(p), std::vector<uint32_t>(round, 0x44)) << c.name << ", after raise " << round;
      EXPECT_EQ(s.pending(), 0u) << c.name << ", after raise " << round;
    }
  }
}

TEST(Signal, PauseWithNobodyToRaiseIsReportedAsADeadlock) {
  std::ostringstream warnings;
  auto o = quoll::harness::default_options();
  o.machine.warnings = &warnings;
  GuestProcess p = GuestProcess::with_ulib(o);
  EXPECT_FALSE(p.try_call(p.address_of("pause"), {}).has_value()) << "the process was ended";
  EXPECT_NE(warnings.str().find("in pause"), std::string::npos) << warnings.str();
}

}  // namespace
