// The two kernel gates: what reaches the kernel, and what the caller keeps.
#include <gtest/gtest.h>

#include "harness/guest_process.h"

using quoll::cpu::Regs;
using quoll::harness::GuestProcess;

namespace {

constexpr uint32_t kFlagsMask = 0x8D5;  // CF PF AF ZF SF OF: the flags a caller can see

TEST(Gates, Gate50RecordAndResult) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  // system_call(11, 0): get_cur_thread_id through gate 0x50.
  uint32_t r = p.call("system_call", {11, 0});
  EXPECT_EQ(r, p.main_thread().tid);
  auto calls = p.calls(11);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].gate, 0x50);
  EXPECT_EQ(calls[0].args[0], 0u);
  const uint32_t fn = p.address_of("system_call");
  EXPECT_TRUE(calls[0].eip > fn && calls[0].eip < fn + 0x80) << "the caller named is system_call";
}

TEST(Gates, Gate50WithoutAResultYieldsZero) {
  GuestProcess p = GuestProcess::with_ulib();
  p.override_call(11, [](quoll::kernel::Call&) { return quoll::kernel::CallResult::none(); });
  EXPECT_EQ(p.call("system_call", {11, 0}), 0u);
}

TEST(Gates, Gate50FourthWordIsZero) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t seen = 0xDEADBEEF;
  p.override_call(11, [&](quoll::kernel::Call& c) {
    seen = c.memory().read32(c.record + 12);
    return std::optional<quoll::kernel::CallResult>{};
  });
  p.call("system_call", {11, 0});
  EXPECT_EQ(seen, 0u);
}

TEST(Gates, Gate52WithoutCleanupGivesCountMinusOne) {
  // Called straight from the harness, int52_gate returns to the kernel's trap
  // (zero bytes), not to an "add esp" instruction.
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  uint32_t r = p.call("int52_gate", {53});
  EXPECT_EQ(static_cast<int32_t>(r), -1);
  auto calls = p.calls(53);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 0xFFFFFFFFu);
}

// int52_gate reads the byte after "83 C4" only when those two bytes are
// there: a return address two bytes before unmapped memory, with
// other bytes there (a "jmp" back to the clean-up and "ret"), gives the
// unknown count and no fault.
TEST(Gates, Gate52ReadsNoFurtherThanTheTwoBytesThatDoNotMatch) {
  GuestProcess p = GuestProcess::with_ulib();
  namespace cpu = quoll::cpu;
  std::optional<uint32_t> base =
      p.process().memory->allocate(cpu::kPageSize, cpu::kRead | cpu::kWrite | cpu::kExec, "edge", 0x10000);
  ASSERT_TRUE(base);
  const uint32_t end = *base + cpu::kPageSize;
  ASSERT_EQ(p.process().memory->find(end), nullptr) << "nothing mapped after the page";
  const uint32_t ret_at = end - 16, call_at = end - 9;  // push 53; call: 7 bytes, then the jmp
  const uint32_t gate = p.address_of("int52_gate");
  const int32_t rel = static_cast<int32_t>(gate - (call_at + 7));
  const auto back = static_cast<uint8_t>(static_cast<int32_t>(ret_at) - static_cast<int32_t>(end));
  p.write(ret_at, std::vector<uint8_t>{0x83, 0xC4, 0x04, 0xC3});  // add esp, 4; ret
  p.write(call_at, std::vector<uint8_t>{0x6A, 53, 0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16),
                                        uint8_t(rel >> 24), 0xEB, back});
  p.clear_trace();
  std::optional<uint32_t> r = p.try_call(call_at, {});
  ASSERT_TRUE(r.has_value()) << p.process().fault_report;
  EXPECT_EQ(static_cast<int32_t>(*r), -1) << "a call of unknown count fails";
  auto calls = p.calls(53);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 0xFFFFFFFFu);
}

// A call the kernel answers at once, made where its return-address word is
// not mapped (gate 0x52's block at the start of a page, gate 0x50's stack
// at the end of one): answered as always, the trace naming the instruction
// after the INT.
TEST(Gates, ACallWhoseCallerTheStackDoesNotNameIsTracedAtItsInt) {
  namespace cpu = quoll::cpu;
  for (int gate : {0x50, 0x52}) {
    SCOPED_TRACE("gate " + std::to_string(gate));
    GuestProcess p = GuestProcess::with_ulib();
    std::optional<uint32_t> base = p.process().memory->allocate(cpu::kPageSize, cpu::kRead | cpu::kWrite, "edge", 0x10000);
    ASSERT_TRUE(base);
    ASSERT_EQ(p.process().memory->find(*base - 4), nullptr) << "nothing mapped before the page";
    ASSERT_EQ(p.process().memory->find(*base + cpu::kPageSize), nullptr) << "nothing mapped after it";
    auto le = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    std::vector<uint8_t> c;
    auto add = [&](std::vector<uint8_t> b) { c.insert(c.end(), b.begin(), b.end()); };
    uint32_t number = 0;
    if (gate == 0x52) {
      number = 53;
      p.set_u32(*base, number);                 // the block: the number first, the word before it unmapped
      add({0x53, 0xBB}), add(le(*base));        // push ebx; mov ebx, base
      add({0xB8, 1, 0, 0, 0, 0xCD, 0x52});      // mov eax, 1; int 0x52
      add({0x5B});                              // pop ebx
    } else {
      number = 11;
      const uint32_t record = *base + 0x100;
      p.set_u32(record, number);
      p.set_u32(record + 4, 0);
      const uint32_t top = *base + cpu::kPageSize - 8;  // the return-address word past the page
      add({0x57, 0x89, 0xE7, 0xBC}), add(le(top));       // push edi; mov edi, esp; mov esp, top
      add({0xB8}), add(le(record));                      // mov eax, record
      add({0xCD, 0x50, 0x89, 0xFC, 0x5F});               // int 0x50; mov esp, edi; pop edi
    }
    const size_t after_int = c.size() - (gate == 0x52 ? 1 : 3);
    add({0xC3});
    const uint32_t at = p.code(c);
    p.clear_trace();
    std::optional<uint32_t> r = p.try_call(at, {});
    ASSERT_TRUE(r.has_value()) << p.process().fault_report;
    auto calls = p.calls(number);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].gate, gate);
    EXPECT_EQ(calls[0].eip, at + after_int);
    EXPECT_TRUE(calls[0].has_result);
    if (gate == 0x50) {
      EXPECT_EQ(p.u32(*base + 0x108), p.main_thread().tid) << "the result in the record";
    }
  }
}

// A caller of int52_gate as the library's call sites are: push the number,
// call, "add esp, 4", return.
uint32_t gate52_caller(GuestProcess& p, uint8_t number) {
  uint32_t at = p.alloc(16);
  uint32_t gate = p.address_of("int52_gate");
  int32_t rel = static_cast<int32_t>(gate - (at + 7));
  std::vector<uint8_t> code = {0x6A, number, 0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16),
                               uint8_t(rel >> 24), 0x83, 0xC4, 0x04, 0xC3};
  p.write(at, code);
  return at;
}

// Registers and flags around the gates, with the kernel free to clobber what
// the contract allows.
TEST(Gates, RegisterContract) {
  GuestProcess p = GuestProcess::with_ulib();
  Regs in;
  in.eax = 0x11111111; in.ebx = 0x22222222; in.ecx = 0x33333333; in.edx = 0x44444444;
  in.esi = 0x55555555; in.edi = 0x66666666; in.ebp = 0x77777777;
  for (uint32_t flags : {0x202u, 0x202u | kFlagsMask}) {
    in.eflags = flags;
    SCOPED_TRACE(flags);
    // Gate 0x50: the record lives in scratch memory.
    uint32_t rec = p.alloc(16);
    p.set_u32(rec, 11);
    Regs out = p.call_with_regs("int50_gate", std::initializer_list<uint32_t>{rec}, in);
    EXPECT_EQ(out.eax, in.eax) << "gate 0x50 keeps EAX";
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.eflags & kFlagsMask, flags & kFlagsMask);
    EXPECT_EQ(out.ds, in.ds);
    EXPECT_EQ(p.u32(rec + 8), p.main_thread().tid) << "result in the record";

    // The caller's own "add esp" changes the flags, so they are taken at
    // the gate's return, just before it.
    uint32_t caller = gate52_caller(p, 53);
    Regs at_return;
    p.on_reach(caller + 7, [&](const Regs& r) { at_return = r; });
    out = in;
    ASSERT_TRUE(p.try_call(caller, {}, &out).has_value());
    out.eflags = at_return.eflags;
    EXPECT_EQ(out.eax, p.process().pid) << "gate 0x52 returns the kernel's EAX";
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.eflags & kFlagsMask, flags & kFlagsMask);
  }
}

// The caller's flags come back through both gates whichever of them the
// kernel changes. The six arithmetic ones come back from the saved word by
// different means (OF apart from the other five), so each is tried alone;
// a change of any other flag (the direction flag here) takes the gate's
// out-of-line POPF.
TEST(Gates, CallersFlagsComeBackWhateverTheKernelChanged) {
  GuestProcess p = GuestProcess::with_ulib();
  constexpr uint32_t kDf = 0x400;
  constexpr uint32_t kSeen = kFlagsMask | kDf;
  const uint32_t kCallerFlags[] = {0, 0x001, 0x004, 0x010, 0x040, 0x080, 0x800, kFlagsMask, kDf, kDf | kFlagsMask};
  const uint32_t kKernelFlips[] = {0, kFlagsMask, 0x800, kDf, kDf | 0x041};
  uint32_t flips = 0;
  int seen = 0;
  quoll::kernel::Override flip = [&](quoll::kernel::Call& c) {
    ++seen;
    Regs r = c.thread.vcpu->regs();
    r.eflags ^= flips;
    c.thread.vcpu->set_regs(r);
    return std::optional<quoll::kernel::CallResult>{};
  };
  p.override_call(11, flip);
  p.override_call(53, flip);
  uint32_t rec = p.alloc(16);
  uint32_t caller = gate52_caller(p, 53);
  Regs at_return;
  p.on_reach(caller + 7, [&](const Regs& r) { at_return = r; });
  for (uint32_t f : kKernelFlips) {
    flips = f;
    for (uint32_t flags : kCallerFlags) {
      SCOPED_TRACE("caller's flags " + std::to_string(flags) + ", kernel flips " + std::to_string(f));
      Regs in;
      in.eax = 0x11111111;
      in.eflags = 0x202 | flags;
      seen = 0;
      p.set_u32(rec, 11);
      Regs out50 = p.call_with_regs("int50_gate", std::initializer_list<uint32_t>{rec}, in);
      EXPECT_EQ(out50.eflags & kSeen, in.eflags & kSeen) << "gate 0x50";
      EXPECT_EQ(out50.eax, in.eax) << "gate 0x50 keeps EAX";
      Regs out52 = in;
      ASSERT_TRUE(p.try_call(caller, {}, &out52).has_value());
      EXPECT_EQ(at_return.eflags & kSeen, in.eflags & kSeen) << "gate 0x52";
      EXPECT_EQ(at_return.eax, p.process().pid) << "gate 0x52 returns the kernel's EAX";
      Regs outsc = p.call_with_regs("system_call", std::initializer_list<uint32_t>{11, 0}, in);
      // system_call is a C function: only the direction flag is the caller's.
      EXPECT_EQ(outsc.eflags & kDf, in.eflags & kDf) << "system_call";
      EXPECT_EQ(outsc.eax, p.main_thread().tid) << "system_call returns the record's result";
      EXPECT_EQ(seen, 3) << "all three calls reached the kernel";
    }
  }
}

// The gates load a saved segment register again only when the kernel left
// another selector in it: whichever one the kernel changes (or none), every
// one comes back as the caller had it, through either gate. The kernel's
// 0x40 and 0x43 are one host selector on the native engine, so a change
// between them cannot be seen there: this runs on Unicorn whatever engine
// the others get.
TEST(GatesUnicornSelectors, SegmentRegistersComeBackWhateverTheKernelChanged) {
  quoll::harness::Options o = quoll::harness::default_options();
  o.machine.engine.name = "unicorn";
  GuestProcess p = GuestProcess::with_ulib(o);
  Regs in;
  in.ds = 0x43, in.es = 0, in.fs = 0x40, in.gs = 0x43;  // not all the flat selector
  in.eflags = 0x202 | kFlagsMask;
  uint16_t Regs::*const kSegments[] = {&Regs::ds, &Regs::es, &Regs::fs, &Regs::gs};
  const char* const kNames[] = {"ds", "es", "fs", "gs"};
  for (int changed = -1; changed < 4; ++changed) {
    SCOPED_TRACE(changed < 0 ? "kernel changes none" : std::string("kernel changes ") + kNames[changed]);
    int seen = 0;
    quoll::kernel::Override change = [&](quoll::kernel::Call& c) {
      ++seen;
      if (changed >= 0) {
        Regs r = c.thread.vcpu->regs();
        uint16_t& seg = r.*kSegments[changed];
        seg = seg == 0x40 ? 0x43 : 0x40;
        c.thread.vcpu->set_regs(r);
      }
      return std::optional<quoll::kernel::CallResult>{};
    };
    p.override_call(11, change);
    p.override_call(53, change);
    uint32_t rec = p.alloc(16);
    p.set_u32(rec, 11);
    Regs out50 = p.call_with_regs("int50_gate", std::initializer_list<uint32_t>{rec}, in);
    Regs out52 = in;
    ASSERT_TRUE(p.try_call(gate52_caller(p, 53), {}, &out52).has_value());
    Regs outsc = p.call_with_regs("system_call", std::initializer_list<uint32_t>{11, 0}, in);
    EXPECT_EQ(seen, 3) << "all three calls reached the kernel";
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out50.*kSegments[i], in.*kSegments[i]) << "gate 0x50, " << kNames[i];
      EXPECT_EQ(out52.*kSegments[i], in.*kSegments[i]) << "gate 0x52, " << kNames[i];
      EXPECT_EQ(outsc.*kSegments[i], in.*kSegments[i]) << "system_call, " << kNames[i];
    }
    EXPECT_EQ(outsc.eax, p.main_thread().tid) << "system_call returns the record's result";
    EXPECT_EQ(outsc.ebx, in.ebx);
    EXPECT_EQ(out50.eax, in.eax) << "gate 0x50 keeps EAX";
    EXPECT_EQ(out50.eflags & kFlagsMask, in.eflags & kFlagsMask);
    EXPECT_EQ(out50.ebx, in.ebx);
    EXPECT_EQ(out52.ebx, in.ebx);
  }
}

TEST(Gates, ModuleBannerAndExit) {
  GuestProcess p = GuestProcess::with_ulib();
  EXPECT_EQ(p.console(), "Quoll Standard C Library.\n");
  p.clear_trace();
  EXPECT_EQ(p.finish(3), 3);
  auto exits = p.calls(2);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].count, 2u);
  EXPECT_EQ(exits[0].args[0], 3u);
}

}  // namespace
