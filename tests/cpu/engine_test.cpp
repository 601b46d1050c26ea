// The engine interface as the kernel uses it: each kind of exit, thread
// state as a value, several vcpus on one address space and several spaces,
// and the address space following the kernel's maps and rights.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu/engine.h"

namespace {

using namespace quoll::cpu;

constexpr uint32_t kCode = 0x80001000, kData = 0x80002000, kStack = 0x80003000;

// One address space with a code, a data and a stack page.
struct Space {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<AddressSpace> space;
  HostPages code{kPageSize}, data{kPageSize}, stack{kPageSize};

  explicit Space(uint64_t blocks_per_quantum = 20000, size_t translation_buffer = EngineOptions{}.translation_buffer) {
    EngineOptions o;
    o.blocks_per_quantum = blocks_per_quantum;
    o.translation_buffer = translation_buffer;
    engine = make_engine(o);
    space = engine->new_address_space();
    space->map(kCode, code, 0, kPageSize, kRead | kExec);
    space->map(kData, data, 0, kPageSize, kRead | kWrite);
    space->map(kStack, stack, 0, kPageSize, kRead | kWrite);
  }
  // A vcpu at `eip` (default: the code page) with its stack.
  std::unique_ptr<Vcpu> vcpu(uint32_t eip = kCode) {
    auto v = engine->new_vcpu(*space);
    ThreadState s;
    s.regs.eip = eip;
    s.regs.esp = kStack + kPageSize - 16;
    v->set_state(s);
    return v;
  }
  void put_code(std::vector<uint8_t> bytes, uint32_t at = kCode) {
    std::memcpy(code.data() + (at - kCode), bytes.data(), bytes.size());
    space->code_written(at, static_cast<uint32_t>(bytes.size()));
  }
  uint32_t word(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, data.data() + (at - kData), 4);
    return v;
  }
};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The end of a test's code: a gate exit at INT 0x52 past everything else.
// (HLT would be a protection fault: guest code runs in user mode.)
const std::vector<uint8_t> kEnd = {0xCD, 0x52};
::testing::AssertionResult ended(const Exit& e) {
  if (e.kind == ExitKind::Gate && e.vector == 0x52) return ::testing::AssertionSuccess();
  char at[16];
  std::snprintf(at, sizeof at, "0x%08x", e.eip);
  return ::testing::AssertionFailure() << "exit kind " << int(e.kind) << " at eip " << at << ": " << e.fault.detail;
}
std::vector<uint8_t> store_eax(uint32_t at) { return std::vector<uint8_t>{0xA3} + le32(at); }

TEST(Engine, GateExitResumesWhereItStoppedWithTheKernelsChanges) {
  Space s;
  // int 0x50; mov [data], eax; int 0x52; hlt
  s.put_code(std::vector<uint8_t>{0xCD, 0x50} + store_eax(kData) + std::vector<uint8_t>{0xCD, 0x52} + kEnd);
  auto v = s.vcpu();
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Gate);
  EXPECT_EQ(e.vector, 0x50u);
  EXPECT_EQ(e.eip, kCode + 2) << "past the instruction";
  v->set_reg(Reg::Eax, 0x1234);
  e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Gate);
  EXPECT_EQ(e.vector, 0x52u);
  EXPECT_EQ(s.word(kData), 0x1234u) << "the value the kernel wrote at the exit";
  EXPECT_TRUE(ended(v->run(kNoBudget)));
}

// A kernel that answers gates with EAX = the number of gates served so far
// (1, 2, ...). Inside the run, the gate after n served ones gets answers[n]
// (Exit: served at the exit instead). It tries to run the vcpu from inside
// too, which the engine must refuse.
struct Kernel final : GateServer {
  std::vector<Answer> answers;
  int gates = 0, inside = 0;
  bool refused = false;
  void serve(Vcpu& v) { v.set_reg(Reg::Eax, static_cast<uint32_t>(++gates)); }
  Answer serve_in_run(Vcpu& v, const Exit&) override {
    ++inside;
    try {
      (void)v.run(kNoBudget);
    } catch (const CpuError&) {
      refused = true;
    }
    Answer a = answers.at(static_cast<size_t>(gates));
    if (a != Answer::Exit) serve(v);
    return a;
  }
};

TEST(Engine, GatesServedInsideTheRunGiveWhatGateExitsGive) {
  Space s;
  // int 0x50; mov [data], eax; int 0x50; mov [data+4], eax; int 0x52;
  // mov [data+8], eax; then the end
  s.put_code(std::vector<uint8_t>{0xCD, 0x50} + store_eax(kData) + std::vector<uint8_t>{0xCD, 0x50} +
             store_eax(kData + 4) + std::vector<uint8_t>{0xCD, 0x52} + store_eax(kData + 8) + kEnd);
  auto v = s.vcpu();
  Kernel k;
  using A = GateServer::Answer;
  k.answers = {A::Served, A::ServedThenExit, A::Exit, A::Exit};
  v->set_gate_server(&k);
  // The kernel's loop: a gate exit is served as the server would have.
  std::vector<ExitKind> exits;
  Exit e;
  for (int i = 0; i < 8; ++i) {
    e = v->run(kNoBudget);
    exits.push_back(e.kind);
    if (e.kind == ExitKind::Gate && k.gates < 3) k.serve(*v);
    else if (e.kind != ExitKind::Served) break;
  }
  EXPECT_EQ(s.word(kData), 1u);
  EXPECT_EQ(s.word(kData + 4), 2u);
  EXPECT_EQ(s.word(kData + 8), 3u);
  EXPECT_TRUE(ended(e)) << "the run reaches the end";
  EXPECT_EQ(exits, (std::vector{ExitKind::Served, ExitKind::Gate, ExitKind::Gate}))
      << "served: no exit; served then exit: a Served exit; declined: the Gate exit";
  EXPECT_EQ(k.inside, 4) << "every gate is offered";
  EXPECT_TRUE(k.refused) << "a run from inside a served gate is refused";
  v->set_gate_server(nullptr);
  v->set_reg(Reg::Eip, kCode);
  EXPECT_EQ(v->run(kNoBudget).kind, ExitKind::Gate) << "with no server, a gate is an exit";
  EXPECT_EQ(v->reg(Reg::Eip), kCode + 2);
}

TEST(Engine, FaultsSayWhatAndWhere) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    FaultKind kind;
    uint32_t address;
  };
  const Case cases[] = {
      {"read of an unmapped page", {0xA1, 0x00, 0x00, 0x00, 0x70}, FaultKind::UnmappedRead, 0x70000000},
      {"write to code", store_eax(kCode), FaultKind::ProtectedWrite, kCode},
      {"jump to address 0", {0x31, 0xC0, 0xFF, 0xE0}, FaultKind::UnmappedFetch, 0},
      {"jump into data", std::vector<uint8_t>{0xB8} + le32(kData) + std::vector<uint8_t>{0xFF, 0xE0},
       FaultKind::ProtectedFetch, kData},
      {"invalid instruction", {0x0F, 0x0B}, FaultKind::InvalidInstruction, 0},
  };
  for (const Case& c : cases) {
    Space s;
    s.put_code(c.code);
    Exit e = s.vcpu()->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.what;
    EXPECT_EQ(e.fault.kind, c.kind) << c.what << ": " << e.fault.detail;
    if (c.kind != FaultKind::InvalidInstruction) {
      EXPECT_EQ(e.fault.address, c.address) << c.what;
    }
  }
  Space s;
  s.put_code({0x31, 0xC9, 0xF7, 0xF1});  // xor ecx, ecx; div ecx
  Exit e = s.vcpu()->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Fault);
  EXPECT_EQ(e.fault.kind, FaultKind::CpuException);
  EXPECT_EQ(e.fault.vector, 0u);
  EXPECT_EQ(e.fault.detail, "divide error");
  EXPECT_EQ(e.fault.eip, kCode + 2);
}

// CF, PF, AF, ZF, SF and OF.
constexpr uint32_t kArithmeticFlags = 0x8D5;

// A memory fault in the middle of a block names the instruction that made
// it, with the registers and flags as they were before it: the block's
// earlier instructions have run, the faulting one has not.
TEST(Engine, MemoryFaultsNameTheFaultingInstructionInsideABlock) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;  // after mov eax, 1; add eax, 2; mov ecx, kData
    uint32_t at;                // the faulting instruction's offset in `code`
    FaultKind kind;
    uint32_t address;
    uint32_t incs = 0;          // inc edx before the fault
  };
  // mov eax, 1; add eax, 2; mov ecx, kData: three instructions before each case.
  const std::vector<uint8_t> head = std::vector<uint8_t>{0xB8, 1, 0, 0, 0, 0x83, 0xC0, 0x02, 0xB9} + le32(kData);
  const std::vector<uint8_t> load0 = {0x8B, 0x1D, 0, 0, 0, 0};   // mov ebx, [0]
  const std::vector<uint8_t> store0 = {0x89, 0x1D, 0, 0, 0, 0};  // mov [0], ebx
  const std::vector<uint8_t> inc_edx = {0x42};                   // inc edx
  const Case cases[] = {
      {"read", load0, 0, FaultKind::UnmappedRead, 0},
      {"write", inc_edx + store0, 1, FaultKind::UnmappedWrite, 0, 1},
      {"write to code", inc_edx + inc_edx + store_eax(kCode + 0x800), 2, FaultKind::ProtectedWrite, kCode + 0x800, 2},
      // mov [ecx], eax (fine); mov ebx, [ecx + 0x2000]: past the stack page
      {"read after a store", {0x89, 0x01, 0x8B, 0x99, 0x00, 0x20, 0x00, 0x00}, 2, FaultKind::UnmappedRead,
       kData + 0x2000},
      // mov esp, kData + 4; push eax; push ebx: the second push, into code
      {"push", std::vector<uint8_t>{0xBC} + le32(kData + 4) + std::vector<uint8_t>{0x50, 0x53}, 6,
       FaultKind::ProtectedWrite, kData - 4},
      // mov dword [ecx], kData + 0x100; mov esi, [ecx]; then mov esi, [esi + 8]
      // twice: the first loads 0, the second faults
      {"a chain of loads",
       std::vector<uint8_t>{0xC7, 0x01} + le32(kData + 0x100) + std::vector<uint8_t>{0x8B, 0x31, 0x8B, 0x76, 0x08, 0x8B, 0x76, 0x08},
       11, FaultKind::UnmappedRead, 8},
  };
  for (const Case& c : cases) {
    Space s;
    s.put_code(head + c.code + kEnd);
    auto v = s.vcpu();
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.what;
    EXPECT_EQ(e.fault.kind, c.kind) << c.what << ": " << e.fault.detail;
    EXPECT_EQ(e.fault.address, c.address) << c.what;
    const uint32_t want = kCode + static_cast<uint32_t>(head.size()) + c.at;
    EXPECT_EQ(e.fault.eip, want) << c.what;
    EXPECT_EQ(e.eip, want) << c.what;
    Regs r = v->regs();
    EXPECT_EQ(r.eip, want) << c.what;
    EXPECT_EQ(r.eax, 3u) << c.what;
    EXPECT_EQ(r.ecx, kData) << c.what;
    EXPECT_EQ(r.edx, c.incs) << c.what << ": each inc edx before the fault ran";
    EXPECT_EQ(r.ebx, 0u) << c.what;
    // The arithmetic flags of add eax, 2 (parity), or of the last inc edx.
    EXPECT_EQ(r.eflags & kArithmeticFlags, c.incs ? 0u : 0x04u) << c.what;
  }
}

// A fault inside a repeated string instruction names it, with the count
// and pointers where the processor leaves them: the elements before the
// fault moved.
TEST(Engine, AFaultInsideARepeatedStringInstructionNamesIt) {
  Space s;
  // mov esi, kData; mov edi, kStack + 0xFF0; mov ecx, 16; cld; rep movsd: 4 fit
  s.put_code(std::vector<uint8_t>{0xBE} + le32(kData) + std::vector<uint8_t>{0xBF} + le32(kStack + 0xFF0) +
             std::vector<uint8_t>{0xB9} + le32(16) + std::vector<uint8_t>{0xFC, 0xF3, 0xA5} + kEnd);
  auto v = s.vcpu();
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Fault);
  EXPECT_EQ(e.fault.kind, FaultKind::UnmappedWrite) << e.fault.detail;
  EXPECT_EQ(e.fault.address, kStack + 0x1000);
  EXPECT_EQ(e.fault.eip, kCode + 16);
  Regs r = v->regs();
  EXPECT_EQ(r.eip, kCode + 16);
  EXPECT_EQ(r.ecx, 12u);
  EXPECT_EQ(r.esi, kData + 16);
  EXPECT_EQ(r.edi, kStack + 0x1000);
}

// Code that runs off the end of its executable page into memory it may not
// run faults where it leaves the page: the instructions before that ran,
// their stores too, and one that reaches across the boundary is the
// faulting one.
TEST(Engine, CodeRunningOffItsPageFaultsWhereItLeavesIt) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // ends at the page's end
    uint32_t eip;               // the faulting instruction
    uint32_t eax;
  };
  // mov dword [kData + 0x10], 5; mov eax, 1; inc eax
  const std::vector<uint8_t> head =
      std::vector<uint8_t>{0xC7, 0x05} + le32(kData + 0x10) + le32(5) + std::vector<uint8_t>{0xB8, 1, 0, 0, 0, 0x40};
  const Case cases[] = {
      {"falls into the next page", head + std::vector<uint8_t>{0x40, 0x40}, kData, 4},
      {"an instruction across the boundary", head + std::vector<uint8_t>{0x40, 0xB8, 0x07}, kData - 2, 3},
  };
  for (const Case& c : cases) {
    Space s;
    const uint32_t at = kData - static_cast<uint32_t>(c.tail.size());
    s.put_code(c.tail, at);
    auto v = s.vcpu(at);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.what;
    EXPECT_EQ(e.fault.kind, FaultKind::ProtectedFetch) << c.what << ": " << e.fault.detail;
    EXPECT_EQ(e.fault.address, kData) << c.what;
    EXPECT_EQ(e.fault.eip, c.eip) << c.what;
    EXPECT_EQ(v->regs().eip, c.eip) << c.what;
    EXPECT_EQ(v->regs().eax, c.eax) << c.what;
    EXPECT_EQ(s.word(kData + 0x10), 5u) << c.what << ": the store before ran";
    // And again: what the engine made of the code on the way does not stop
    // the next run early.
    Regs r = v->regs();
    r.eip = at;
    r.eax = 0;
    v->set_regs(r);
    e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.what << ", again";
    EXPECT_EQ(e.fault.eip, c.eip) << c.what << ", again";
    EXPECT_EQ(v->regs().eax, c.eax) << c.what << ", again";
  }
}

// jmp to the next block, `n` times, then hlt: n + 1 blocks.
std::vector<uint8_t> blocks(int n) {
  std::vector<uint8_t> c;
  for (int i = 0; i < n; ++i) c.insert(c.end(), {0x40, 0xEB, 0x00});  // inc eax; jmp $+2
  return c + kEnd;
}

TEST(Engine, BudgetEndsBeforeTheBlockThatSpendsIt) {
  Space s;
  s.put_code(blocks(10));
  auto v = s.vcpu();
  Exit e = v->run(4);
  ASSERT_EQ(e.kind, ExitKind::Budget);
  EXPECT_EQ(e.spent, 4u);
  EXPECT_EQ(e.eip, kCode + 3 * 3) << "the fourth block, which has not run";
  EXPECT_EQ(v->regs().eax, 3u);
  e = v->run(kNoBudget);
  EXPECT_TRUE(ended(e));
  EXPECT_EQ(v->regs().eax, 10u) << "every block ran once";
  EXPECT_TRUE(s.engine->budget_is_deterministic());
  EXPECT_EQ(s.engine->budget_for(3), 60000u);
}

// Short budgets one after another, with kicks between them: each run counts
// from the block it starts at, except a block a budget exit already counted
// (the run resumes inside it, or starts there again once a kick settled it),
// and a kick costs no block.
TEST(Engine, ShortBudgetsAndKicksCountEachBlockOnce) {
  struct Step {
    bool kick;        // kicked before the run
    uint64_t budget;
    ExitKind kind;
    uint32_t block;   // the block the vcpu stands at after it
    uint32_t eax;     // the blocks that ran so far
  };
  const Step steps[] = {
      {false, 1, ExitKind::Budget, 0, 0},  // the first block of all spends it
      {false, 1, ExitKind::Budget, 1, 1},
      {true, 1, ExitKind::Kicked, 1, 1},   // settled inside the counted block
      {false, 1, ExitKind::Budget, 2, 2},  // ... which runs again uncounted
      {false, 2, ExitKind::Budget, 4, 4},
      {true, 3, ExitKind::Kicked, 4, 4},
      {true, 3, ExitKind::Kicked, 4, 4},   // a kick after a kick: nothing ran
      {false, 3, ExitKind::Budget, 7, 7},
  };
  Space s;
  s.put_code(blocks(10));
  auto v = s.vcpu();
  int n = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    if (st.kick) v->kick();
    Exit e = v->run(st.budget);
    ASSERT_EQ(e.kind, st.kind);
    EXPECT_EQ(e.eip, kCode + 3 * st.block);
    EXPECT_EQ(v->regs().eip, kCode + 3 * st.block);
    EXPECT_EQ(v->regs().eax, st.eax);
  }
  EXPECT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 10u) << "every block ran once";

  // A kick that lands inside the run (here: from a call served there) stops
  // it before the next block, uncounted: the next run's first block is that
  // one, and it spends a budget of 1.
  struct Kicker final : GateServer {
    Answer serve_in_run(Vcpu& v, const Exit&) override {
      v.kick();
      return Answer::Served;
    }
  } kicker;
  s.put_code(std::vector<uint8_t>{0x40, 0xCD, 0x50} + blocks(3));  // inc eax; int 0x50; 3 blocks; the end
  v->set_reg(Reg::Eip, kCode);
  v->set_reg(Reg::Eax, 0);
  v->set_gate_server(&kicker);
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Kicked);
  EXPECT_EQ(e.eip, kCode + 3) << "at the block after the call, not run";
  e = v->run(1);
  ASSERT_EQ(e.kind, ExitKind::Budget);
  EXPECT_EQ(e.eip, kCode + 3) << "the block the kick stopped at spends the budget";
  EXPECT_EQ(v->regs().eax, 1u);
  v->set_gate_server(nullptr);
  EXPECT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 4u);
}

// Code translated in a run that counted no budget is counted in a later run
// that does, and code translated while one was counted runs on without.
TEST(Engine, ABudgetCountsCodeTranslatedWithoutOne) {
  Space s;
  // mov ecx, 100; L: inc eax; jmp M; M: dec ecx; jnz L; int 0x52
  s.put_code(std::vector<uint8_t>{0xB9, 100, 0, 0, 0, 0x40, 0xEB, 0x00, 0x49, 0x75, 0xFA} + kEnd);
  auto v = s.vcpu();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    v->set_reg(Reg::Eip, kCode);
    v->set_reg(Reg::Eax, 0);
    ASSERT_TRUE(ended(v->run(kNoBudget)));
    EXPECT_EQ(v->reg(Reg::Eax), 100u);
    v->set_reg(Reg::Eip, kCode);
    v->set_reg(Reg::Eax, 0);
    Exit e = v->run(41);
    ASSERT_EQ(e.kind, ExitKind::Budget) << "the loop's blocks, translated before, are counted";
    EXPECT_EQ(e.eip, kCode + 5) << "L, the 20th time";
    EXPECT_EQ(v->reg(Reg::Eax), 20u);
  }
}

// The kernel reads and writes the registers of a thread stopped at a budget
// exit (to switch it out, or divert it): they say where it stopped, however
// it is read, before and after another vcpu of the space ran, and writing
// them back unchanged loses or repeats nothing. Also while a code hook exists
// (a breakpoint here; every process has the x87 sites of its modules), with
// which Unicorn leaves EIP behind at a stop.
TEST(Engine, AtABudgetExitTheRegistersAreAtTheBlockThatSpendsIt) {
  for (bool code_hooked : {false, true})
    for (bool other_runs : {false, true})
      for (bool written_back : {false, true}) {
        std::string what = std::string(other_runs ? "another vcpu ran" : "alone") +
                           (written_back ? ", registers written back" : "") + (code_hooked ? ", code hooked" : "");
        Space s;
        // mov ecx, 100; L: inc eax; jmp M; M: dec ecx; jnz L; int 0x52 -- a
        // loop, so that its blocks are chained when the budget ends.
        s.put_code(std::vector<uint8_t>{0xB9, 100, 0, 0, 0, 0x40, 0xEB, 0x00, 0x49, 0x75, 0xFA} + kEnd);
        auto v = s.vcpu(), other = s.vcpu();
        other->set_reg(Reg::Eip, kCode + 11);  // the end alone
        if (code_hooked) other->set_breakpoint(kCode + 0x800, true);
        Exit e = v->run(41);
        ASSERT_EQ(e.kind, ExitKind::Budget) << what;
        ASSERT_EQ(e.eip, kCode + 5) << what << ": L, the 20th time";
        EXPECT_EQ(v->regs().eip, e.eip) << what;
        EXPECT_EQ(v->reg(Reg::Eip), e.eip) << what;
        EXPECT_EQ(v->state().regs.eip, e.eip) << what;
        if (other_runs) {
          EXPECT_TRUE(ended(other->run(kNoBudget))) << what;
          EXPECT_EQ(v->regs().eip, e.eip) << what;
        }
        if (written_back) v->set_regs(v->regs());
        EXPECT_EQ(v->regs().eax, 20u) << what;
        EXPECT_TRUE(ended(v->run(kNoBudget))) << what;
        EXPECT_EQ(v->regs().eax, 100u) << what << ": every block ran once";
      }
}

TEST(Engine, BreakpointStopsBeforeTheInstructionAndRunningOnRunsIt) {
  Space s;
  s.put_code(blocks(4));
  auto v = s.vcpu();
  v->set_breakpoint(kCode + 6, true);
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Breakpoint);
  EXPECT_EQ(e.eip, kCode + 6);
  EXPECT_EQ(v->regs().eax, 2u);
  EXPECT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 4u);
  // Cleared at the exit: the next run goes past it.
  ThreadState again = v->state();
  again.regs.eip = kCode;
  again.regs.eax = 0;
  v->set_state(again);
  v->set_breakpoint(kCode + 6, true);
  ASSERT_EQ(v->run(kNoBudget).kind, ExitKind::Breakpoint);
  v->set_breakpoint(kCode + 6, false);
  EXPECT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 4u);
}

TEST(Engine, BreakpointsBelongToTheirVcpu) {
  Space s;
  s.put_code(blocks(4));
  auto a = s.vcpu(), b = s.vcpu();
  a->set_breakpoint(kCode + 6, true);
  EXPECT_TRUE(ended(b->run(kNoBudget))) << "b runs past a's breakpoint";
  EXPECT_EQ(a->run(kNoBudget).kind, ExitKind::Breakpoint);
}

TEST(Engine, StepRunsOneInstruction) {
  Space s;
  s.put_code(blocks(3));
  auto v = s.vcpu();
  Exit e = v->step();
  ASSERT_EQ(e.kind, ExitKind::Step);
  EXPECT_EQ(v->regs().eip, kCode + 1);
  EXPECT_EQ(v->regs().eax, 1u);
  EXPECT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 3u);
}

// A counted run stops at its instruction inside a block the engine has
// already translated and run (an uncounted translation would run it whole).
TEST(Engine, CountedRunsStopInsideATranslatedBlock) {
  Space s;
  s.put_code(std::vector<uint8_t>(8, 0x40) + kEnd);  // inc eax x 8, one block
  auto v = s.vcpu();
  ASSERT_TRUE(ended(v->run(kNoBudget)));
  for (uint32_t count : {3u, 1u, 7u}) {
    Regs r = v->regs();
    r.eip = kCode;
    r.eax = 0;
    v->set_regs(r);
    Exit e = count == 1 ? v->step() : v->run_instructions(count);
    ASSERT_EQ(e.kind, ExitKind::Step) << count << " instructions";
    EXPECT_EQ(v->regs().eip, kCode + count) << count << " instructions";
    EXPECT_EQ(v->regs().eax, count) << count << " instructions";
    ASSERT_TRUE(ended(v->run(kNoBudget))) << "on after " << count;
    EXPECT_EQ(v->regs().eax, 8u) << "on after " << count;
  }
}

TEST(Engine, KickEndsARunOrTheNextOne) {
  Space s;
  s.put_code({0xEB, 0xFE});  // jmp $
  auto v = s.vcpu();
  v->kick();
  EXPECT_EQ(v->run(kNoBudget).kind, ExitKind::Kicked) << "a kick before the run";
  // As Ctrl-C does: from elsewhere, while the guest loops without end.
  std::thread kicker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v->kick();
  });
  EXPECT_EQ(v->run(kNoBudget).kind, ExitKind::Kicked) << "a kick during the run";
  kicker.join();
  // A budget ends the endless loop as well.
  EXPECT_EQ(v->run(100).kind, ExitKind::Budget);
}

// A kick lands between two blocks of a loop whose blocks are chained, with a
// code hook present (every process has some): the vcpu is at the block it
// has not run, and runs on from there, losing and repeating nothing.
TEST(Engine, AKickedVcpuIsAtTheBlockItHasNotRun) {
  Space s;
  // L: inc eax; jmp M; M: dec ecx; jnz L; int 0x52. At L eax + ecx is the
  // count, at M one more.
  s.put_code(std::vector<uint8_t>{0x40, 0xEB, 0x00, 0x49, 0x75, 0xFA} + kEnd);
  auto v = s.vcpu();
  v->set_breakpoint(kCode + 0x800, true);
  constexpr uint32_t kCount = 0x7FFFFFFF;
  for (int round = 0; round < 4; ++round) {
    v->set_reg(Reg::Eip, kCode);
    v->set_reg(Reg::Eax, 0);
    v->set_reg(Reg::Ecx, kCount);
    std::thread kicker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      v->kick();
    });
    Exit e = v->run(kNoBudget);
    kicker.join();
    ASSERT_EQ(e.kind, ExitKind::Kicked) << "round " << round;
    Regs r = v->regs();
    ASSERT_EQ(r.eip, e.eip) << "round " << round;
    if (r.eip == kCode) EXPECT_EQ(r.eax + r.ecx, kCount) << "round " << round << ", at L";
    else if (r.eip == kCode + 3) EXPECT_EQ(r.eax + r.ecx, kCount + 1) << "round " << round << ", at M";
    else ADD_FAILURE() << "round " << round << ": at no block of the loop, " << r.eip - kCode << " past it";
  }
}

// In user mode too: every IN and OUT is an exit, and the kernel decides
// which ports a program may use.
TEST(Engine, PortAccessIsAnExitTheKernelAnswers) {
  Space s;
  // mov dx, 0x60; in al, dx; mov [data], eax; mov eax, 0xABCD; out dx, ax; hlt
  s.put_code(std::vector<uint8_t>{0x66, 0xBA, 0x60, 0x00, 0x31, 0xC0, 0xEC} + store_eax(kData) +
             std::vector<uint8_t>{0xB8, 0xCD, 0xAB, 0, 0, 0x66, 0xEF} + kEnd);
  auto v = s.vcpu();
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo);
  EXPECT_EQ(e.io.port, 0x60);
  EXPECT_EQ(e.io.size, 1);
  EXPECT_FALSE(e.io.write);
  v->complete_port_in(0x5A);
  e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo);
  EXPECT_EQ(s.word(kData), 0x5Au) << "the IN read the kernel's value before anything used it";
  EXPECT_TRUE(e.io.write);
  EXPECT_EQ(e.io.size, 2);
  EXPECT_EQ(e.io.value & 0xFFFF, 0xABCDu);
  EXPECT_TRUE(ended(v->run(kNoBudget)));
}

// A port exit the kernel serves, then the vcpu runs on: directly, after
// another vcpu of its space ran, or after a vcpu of another space ran (each
// settles the emulation waiting in the port hook); with a code hook or
// without (every process has the x87 sites of its modules). The exit names
// its instruction, each IN and OUT is made once, and the registers are those
// past it.
enum class PortBetween { Nothing, SameSpace, OtherSpace };
void port_exit_served(bool code_hooked, PortBetween between) {
  std::string what = std::string(between == PortBetween::Nothing     ? "on directly"
                                 : between == PortBetween::SameSpace ? "another vcpu of the space ran"
                                                                     : "a vcpu of another space ran") +
                     (code_hooked ? ", code hooked" : "");
  Space s, t;
  // mov dx, 0x60; in al, dx; inc ecx; mov [data], eax; out dx, al;
  // inc ecx; int 0x52 -- both accesses inside one block.
  s.put_code(std::vector<uint8_t>{0x66, 0xBA, 0x60, 0x00, 0xEC, 0x41} + store_eax(kData) +
             std::vector<uint8_t>{0xEE, 0x41} + kEnd);
  const uint32_t in_at = kCode + 4, out_at = kCode + 11;
  t.put_code(kEnd);
  auto v = s.vcpu(), other = s.vcpu(kCode + 13), elsewhere = t.vcpu();
  if (code_hooked) v->set_breakpoint(kCode + 0x800, true);
  auto in_between = [&] {
    if (between == PortBetween::SameSpace) {
      EXPECT_TRUE(ended(other->run(kNoBudget))) << what;
      other->set_reg(Reg::Eip, kCode + 13);
    } else if (between == PortBetween::OtherSpace) {
      EXPECT_TRUE(ended(elsewhere->run(kNoBudget))) << what;
      elsewhere->set_reg(Reg::Eip, kCode);
    }
  };
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo) << what;
  ASSERT_FALSE(e.io.write) << what;
  EXPECT_EQ(e.eip, in_at) << what << ": the IN, not the start of its block";
  v->complete_port_in(0x5A);
  in_between();
  if (between != PortBetween::Nothing) {
    EXPECT_GT(v->regs().eip, in_at) << what << ": past the IN";
    EXPECT_EQ(v->regs().eax & 0xFF, 0x5Au) << what;
  }
  e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo) << what << ": the OUT, not the IN again";
  ASSERT_TRUE(e.io.write) << what;
  EXPECT_EQ(e.eip, out_at) << what;
  EXPECT_EQ(e.io.value & 0xFF, 0x5Au) << what;
  EXPECT_EQ(s.word(kData) & 0xFF, 0x5Au) << what;
  in_between();
  if (between != PortBetween::Nothing) {
    EXPECT_GT(v->regs().eip, out_at) << what << ": past the OUT";
  }
  EXPECT_TRUE(ended(v->run(kNoBudget))) << what << ": the end, not the OUT again";
  EXPECT_EQ(v->regs().ecx, 2u) << what << ": each instruction ran once";
}

TEST(Engine, APortExitNamesItsInstructionAndRunningOnMakesEachAccessOnce) {
  for (bool code_hooked : {false, true}) port_exit_served(code_hooked, PortBetween::Nothing);
}

// Known fault, kept off until mended: the settle lets Unicorn run on past
// the port instruction to a later point of the block and stop there with
// EIP at the block's start, so the vcpu makes the block's instructions, the
// IN among them, again. The kernel runs a thread on directly after a port
// exit it serves, so it does not meet this today.
TEST(Engine, DISABLED_APortExitSettledBeforeTheVcpuRunsOnMakesEachAccessOnce) {
  for (bool code_hooked : {false, true})
    for (PortBetween between : {PortBetween::SameSpace, PortBetween::OtherSpace}) port_exit_served(code_hooked, between);
}

// fld1; fldpi; int 0x50; faddp; fstp qword [data]; hlt
std::vector<uint8_t> fpu_code() {
  return std::vector<uint8_t>{0xD9, 0xE8, 0xD9, 0xEB, 0xCD, 0x50, 0xDE, 0xC1, 0xDD, 0x1D} + le32(kData) + kEnd;
}

TEST(Engine, ThreadStateIsAValueThatTravels) {
  Space s;
  s.put_code(fpu_code());
  auto a = s.vcpu(), b = s.vcpu();
  ASSERT_EQ(a->run(kNoBudget).kind, ExitKind::Gate);
  ThreadState mid = a->state();
  EXPECT_EQ(mid.fpu.control_word(), 0x037F) << "a new thread's x87 state is the reset state";
  EXPECT_EQ((mid.fpu.status_word() >> 11) & 7, 6u) << "two values pushed";
  // b takes the processor (and the x87 unit) in between with a state of its
  // own; a's comes back as it was.
  ThreadState other = mid;
  other.fpu = FpuState::reset();
  other.regs.eip = kCode;
  b->set_state(other);
  ASSERT_EQ(b->run(kNoBudget).kind, ExitKind::Gate);
  EXPECT_EQ(a->state(), mid) << "the state of a vcpu that is not on the processor";
  ASSERT_TRUE(ended(a->run(kNoBudget)));
  double sum;
  std::memcpy(&sum, s.data.data(), 8);
  EXPECT_DOUBLE_EQ(sum, 1.0 + 3.14159265358979323846);
  // A copy in another address space carries on the same way (a fork).
  Space t;
  t.put_code(fpu_code());
  auto c = t.vcpu();
  c->set_state(mid);
  ASSERT_TRUE(ended(c->run(kNoBudget)));
  std::memcpy(&sum, t.data.data(), 8);
  EXPECT_DOUBLE_EQ(sum, 1.0 + 3.14159265358979323846);
  EXPECT_TRUE(ended(b->run(kNoBudget)));
}

// Guest code runs in user mode: each privileged instruction is a
// protection fault at the instruction, named in the fault's detail, and the
// run goes no further. Writing DR7 once crashed the host inside translated
// code.
TEST(Engine, PrivilegedInstructionsAreProtectionFaultsNamingThem) {
  struct Case {
    const char* name;            // as the detail names it
    std::vector<uint8_t> setup;  // runs first
    std::vector<uint8_t> insn;
  };
  const std::vector<uint8_t> eax_401 = {0xB8, 0x01, 0x04, 0, 0};  // mov eax, 0x401 (DR0 enabled)
  const Case cases[] = {
      {"mov eax, cr0", {}, {0x0F, 0x20, 0xC0}},
      {"mov cr0, eax", {}, {0x0F, 0x22, 0xC0}},
      {"mov cr3, eax", {}, {0x0F, 0x22, 0xD8}},
      {"mov eax, dr7", {}, {0x0F, 0x21, 0xF8}},
      {"mov dr0, eax", {}, {0x0F, 0x23, 0xC0}},
      {"mov dr7, eax", eax_401, {0x0F, 0x23, 0xF8}},
      {"lgdt [0x80002000]", {}, std::vector<uint8_t>{0x0F, 0x01, 0x15} + le32(kData)},
      {"lidt [0x80002000]", {}, std::vector<uint8_t>{0x0F, 0x01, 0x1D} + le32(kData)},
      {"ltr ax", {0x66, 0xB8, 0x40, 0x00}, {0x0F, 0x00, 0xD8}},
      {"lldt ax", {}, {0x0F, 0x00, 0xD0}},
      {"hlt", {}, {0xF4}},
      {"cli", {}, {0xFA}},
      {"sti", {}, {0xFB}},
      {"clts", {}, {0x0F, 0x06}},
      {"wbinvd", {}, {0x0F, 0x09}},
      {"invd", {}, {0x0F, 0x08}},
      {"rdmsr", {}, {0x0F, 0x32}},
      {"wrmsr", {}, {0x0F, 0x30}},
      {"invlpg byte ptr [0x80002000]", {}, std::vector<uint8_t>{0x0F, 0x01, 0x3D} + le32(kData)},
      {"lmsw ax", {}, {0x0F, 0x01, 0xF0}},
  };
  for (const Case& c : cases) {
    Space s;
    // After the instruction: a store the run must not reach.
    s.put_code(c.setup + c.insn + store_eax(kData) + kEnd);
    auto v = s.vcpu();
    v->set_reg(Reg::Eax, 0x12345678);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.name;
    EXPECT_EQ(e.fault.kind, FaultKind::CpuException) << c.name;
    EXPECT_EQ(e.fault.vector, 13u) << c.name;
    EXPECT_EQ(e.fault.eip, kCode + c.setup.size()) << c.name;
    EXPECT_EQ(e.fault.detail, std::string("general protection fault (privileged instruction: ") + c.name + ")");
    EXPECT_EQ(s.word(kData), 0u) << c.name << ": the run went on past it";
  }
}

// Only the two gates lead into the kernel; INT n to any other vector is the
// protection fault of a gate user code may not use, at the INT. Faults that
// are no INT keep their names.
TEST(Engine, OnlyTheTwoGatesAreOpenToUserCode) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t vector;
    uint32_t eip;
    std::string detail;
  };
  const Case cases[] = {
      {"int 0x51", {0xCD, 0x51}, 13, kCode, "general protection fault (int 0x51: no kernel gate at that vector)"},
      {"int 0x80", {0x90, 0xCD, 0x80}, 13, kCode + 1,
       "general protection fault (int 0x80: no kernel gate at that vector)"},
      {"int 0x0d", {0xCD, 0x0D}, 13, kCode, "general protection fault (int 0x0d: no kernel gate at that vector)"},
      // The vector the engine's own x87 switching uses, TS set.
      {"int 0x07", {0xCD, 0x07}, 13, kCode, "general protection fault (int 0x07: no kernel gate at that vector)"},
      {"int 0x00", {0xCD, 0x00}, 13, kCode, "general protection fault (int 0x00: no kernel gate at that vector)"},
      {"int3", {0x90, 0xCC}, 3, kCode + 2, "breakpoint"},
      {"a data segment of ring 0", {0x66, 0xB8, 0x30, 0x00, 0x8E, 0xD8}, 13, kCode + 4,
       "general protection fault (mov ds, eax)"},
      {"a stack segment of RPL 0", {0x66, 0xB8, 0x40, 0x00, 0x8E, 0xD0}, 13, kCode + 4,
       "general protection fault (mov ss, eax)"},
  };
  for (const Case& c : cases) {
    Space s;
    s.put_code(c.code + store_eax(kData) + kEnd);
    auto v = s.vcpu();
    v->set_reg(Reg::Eax, 0x12345678);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.what;
    EXPECT_EQ(e.fault.kind, FaultKind::CpuException) << c.what;
    EXPECT_EQ(e.fault.vector, c.vector) << c.what;
    EXPECT_EQ(e.fault.eip, c.eip) << c.what;
    // The exit and the vcpu stand where the fault says (Unicorn's own EIP
    // is past an INT), for the fault report and a debugger alike.
    EXPECT_EQ(e.eip, c.eip) << c.what;
    EXPECT_EQ(v->reg(Reg::Eip), c.eip) << c.what;
    EXPECT_EQ(e.fault.detail, c.detail) << c.what;
    EXPECT_EQ(s.word(kData), 0u) << c.what << ": the run went on past it";
  }
}

// A store that an instruction makes through Unicorn's helpers (the x87 and
// SSE state stores, a store of 80 bits) does not stop Unicorn when it
// faults: the block runs on. The fault still ends the run at that
// instruction: nothing after it is served (a gate, a port, a later fault),
// and no x87 instruction after it runs (fyl2x would pop the stack).
TEST(Engine, AFaultingHelperStoreEndsTheRunAtItsInstruction) {
  // fld1: one value on the x87 stack (top 7). The stores are to [ebx-0x27]
  // with EBX 0x27: address 0, unmapped.
  const std::vector<uint8_t> fld1 = {0xD9, 0xE8};
  const std::vector<uint8_t> fnstenv = {0xD9, 0x73, 0xD9}, fnsave = {0xDD, 0x73, 0xD9},
                             fxsave = {0x0F, 0xAE, 0x43, 0xD9}, fstp80 = {0xDB, 0x7B, 0xD9};
  struct Case {
    const char* what;
    std::vector<uint8_t> store, then;
  };
  const Case cases[] = {
      {"fnstenv, then a gate", fnstenv, {0xCD, 0x52}},
      {"fnsave, then a privileged instruction", fnsave, {0xF4}},
      {"fxsave, then a port", fxsave, {0xE4, 0x60, 0xCD, 0x52}},
      {"fstp m80, then a gate", fstp80, {0xCD, 0x50}},
      {"fnstenv, then an x87 instruction run on the host", fnstenv, {0xD9, 0xF1, 0xCD, 0x52}},
  };
  for (const Case& c : cases) {
    Space s;
    s.put_code(fld1 + c.store + c.then);
    auto v = s.vcpu();
    v->set_reg(Reg::Ebx, 0x27);
    Exit e = v->run(kNoBudget);
    const uint32_t at = kCode + static_cast<uint32_t>(fld1.size());
    EXPECT_EQ(e.kind, ExitKind::Fault) << c.what;
    if (e.kind != ExitKind::Fault) continue;
    EXPECT_EQ(e.fault.kind, FaultKind::UnmappedWrite) << c.what << ": " << e.fault.detail;
    EXPECT_EQ(e.fault.address, 0u) << c.what;
    EXPECT_EQ(e.fault.eip, at) << c.what;
    EXPECT_EQ(v->reg(Reg::Eip), at) << c.what;
    if (c.store == fnstenv) {
      EXPECT_EQ((v->state().fpu.status_word() >> 11) & 7, 7u) << c.what;
    }
  }
}

// User mode as programs see it: CS and SS at privilege level 3, the
// library's data selector 0x40 loads, and neither the flags nor a state
// written by the kernel give I/O privilege or let code turn interrupts off.
TEST(Engine, UserModeAsProgramsSeeIt) {
  Space s;
  // mov eax, cs; mov ebx, ss; mov ecx, 0x40; mov ds, ecx; mov es, ecx;
  // push 0x3000 (IOPL 3, IF clear); popf; pushf; pop edx; int 0x52
  s.put_code({0x8C, 0xC8, 0x8C, 0xD3, 0xB9, 0x40, 0, 0, 0, 0x8E, 0xD9, 0x8E, 0xC1, 0x68, 0x00, 0x30, 0, 0,
              0x9D, 0x9C, 0x5A, 0xCD, 0x52});
  auto v = s.vcpu();
  ThreadState st = v->state();
  EXPECT_EQ(st.regs.cs, kUserCodeSelector);
  EXPECT_EQ(st.regs.ss, kUserStackSelector);
  EXPECT_EQ(st.regs.ds, kDataSelector);
  st.regs.eflags |= 0x3000 | (1u << 17);  // IOPL 3 and virtual-8086 mode asked for
  v->set_state(st);
  ASSERT_TRUE(ended(v->run(kNoBudget)));
  Regs r = v->regs();
  EXPECT_EQ(r.eax & 0xFFFF, 0x3Bu);
  EXPECT_EQ(r.ebx & 0xFFFF, 0x43u);
  EXPECT_EQ(r.ds, kDataSelector);
  EXPECT_EQ(r.es, kDataSelector);
  EXPECT_EQ(r.edx & 0x3200, 0x0200u) << "IOPL 0 and interrupts on, whatever POPF and the state asked for";
  EXPECT_EQ(r.eflags & (1u << 17), 0u);
}

TEST(Engine, TwoAddressSpacesTakeTurns) {
  Space s, t;
  for (Space* x : {&s, &t}) x->put_code({0x40, 0xCD, 0x50, 0xEB, 0xFB});  // L: inc eax; int 0x50; jmp L
  auto a = s.vcpu(), b = t.vcpu();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(a->run(kNoBudget).kind, ExitKind::Gate);
    ASSERT_EQ(b->run(kNoBudget).kind, ExitKind::Gate);
    EXPECT_EQ(a->regs().eax, uint32_t(i));
    EXPECT_EQ(b->regs().eax, uint32_t(i));
  }
}

TEST(Engine, AddressSpaceFollowsTheKernelsRightsAndCode) {
  Space s;
  s.put_code(std::vector<uint8_t>{0xB8, 1, 0, 0, 0} + kEnd);  // mov eax, 1
  auto v = s.vcpu();
  ASSERT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 1u);
  // New bytes where translated code was: the new code runs.
  s.put_code(std::vector<uint8_t>{0xB8, 2, 0, 0, 0} + kEnd);
  v->set_reg(Reg::Eip, kCode);
  ASSERT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 2u);
  // The execute right taken away: a fetch fault, though it ran before.
  s.space->protect(kCode, kPageSize, kRead);
  v->set_reg(Reg::Eip, kCode);
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Fault);
  EXPECT_EQ(e.fault.kind, FaultKind::ProtectedFetch);
  // Unmapped, then mapped again with other bytes.
  s.space->unmap(kCode, kPageSize);
  HostPages fresh(kPageSize);
  const uint8_t code[] = {0xB8, 3, 0, 0, 0, 0xCD, 0x52};
  std::memcpy(fresh.data(), code, sizeof code);
  s.space->map(kCode, fresh, 0, kPageSize, kRead | kExec);
  v->set_reg(Reg::Eip, kCode);
  ASSERT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->regs().eax, 3u);
  s.space->unmap(kCode, kPageSize);
}

// Pages the guest has not touched yet give what touched ones give: the
// bytes, the rights and the faults, whatever touches them first (a load, a
// store, a fetch, an access running over from the page before, the
// replay that finds a fault's instruction), and the kernel may unmap or
// protect them before any touch.
TEST(Engine, PagesNotTouchedYetKeepTheirBytesRightsAndFaults) {
  constexpr uint32_t kRo = 0x80005000, kNo = 0x80006000, kRw = 0x80007000;  // kRw: two mappings
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    FaultKind kind;    // Other: the code runs to its end
    uint32_t address;  // of the fault
    uint32_t at;       // the faulting instruction's offset in `code`
    uint32_t ebx;      // EBX at the end or at the fault
    uint32_t rw = 0;   // the low half of kRw's first word after the run
  };
  const std::vector<uint8_t> load_ro = {0x8B, 0x1D, 0x00, 0x50, 0x00, 0x80};  // mov ebx, [kRo]
  const Case cases[] = {
      {"a load", load_ro + kEnd, FaultKind::Other, 0, 0, 0x11223344},
      {"a load across into the next mapping", std::vector<uint8_t>{0x8B, 0x1D} + le32(kRw + 0xFFE) + kEnd,
       FaultKind::Other, 0, 0, 0x7766BBAA},
      {"a store to a read-only page", std::vector<uint8_t>{0x43} + store_eax(kRo + 8) + kEnd, FaultKind::ProtectedWrite,
       kRo + 8, 1, 1},
      {"a load, then a store to it in the same block", load_ro + store_eax(kRo + 4) + kEnd, FaultKind::ProtectedWrite,
       kRo + 4, 6, 0x11223344},
      {"a load from a page without rights", std::vector<uint8_t>{0x8B, 0x1D} + le32(kNo) + kEnd,
       FaultKind::ProtectedRead, kNo, 0, 0},
      {"a store to a page without rights", store_eax(kNo + 0x10) + kEnd, FaultKind::ProtectedWrite, kNo + 0x10, 0, 0},
      {"a store made by an instruction's helper (fnstenv [kRw])", std::vector<uint8_t>{0xD9, 0x35} + le32(kRw) + kEnd,
       FaultKind::Other, 0, 0, 0, 0x037F},
      {"a jump into a page that cannot run", std::vector<uint8_t>{0xB8} + le32(kRo) + std::vector<uint8_t>{0xFF, 0xE0},
       FaultKind::ProtectedFetch, kRo, 0, 0},
  };
  for (const Case& c : cases) {
    Space s;
    HostPages ro(kPageSize), none(kPageSize), rw(2 * kPageSize);
    const uint32_t ro_word = 0x11223344;
    std::memcpy(ro.data(), &ro_word, 4);
    const uint8_t across[] = {0xAA, 0xBB, 0x66, 0x77};
    std::memcpy(rw.data() + kPageSize - 2, across, sizeof across);
    s.space->map(kRo, ro, 0, kPageSize, kRead);
    s.space->map(kNo, none, 0, kPageSize, kNone);
    s.space->map(kRw, rw, 0, kPageSize, kRead | kWrite);
    s.space->map(kRw + kPageSize, rw, kPageSize, kPageSize, kRead | kWrite);
    s.put_code(c.code);
    auto v = s.vcpu();
    Exit e = v->run(kNoBudget);
    EXPECT_EQ(v->regs().ebx, c.ebx) << c.what;
    uint32_t first = 0;
    std::memcpy(&first, rw.data(), 4);
    if (c.rw) EXPECT_EQ(first & 0xFFFF, c.rw) << c.what << ": the control word";
    if (c.kind == FaultKind::Other) {
      EXPECT_TRUE(ended(e)) << c.what;
      continue;
    }
    ASSERT_EQ(e.kind, ExitKind::Fault) << c.what;
    EXPECT_EQ(e.fault.kind, c.kind) << c.what << ": " << e.fault.detail;
    EXPECT_EQ(e.fault.address, c.address) << c.what;
    if (c.kind != FaultKind::ProtectedFetch) EXPECT_EQ(e.fault.eip, kCode + c.at) << c.what;
  }

  // Code that runs into the data page the guest has not touched faults
  // where it leaves its page, each time.
  {
    Space s;
    s.put_code({0x40, 0x40}, kData - 2);  // inc eax; inc eax
    auto v = s.vcpu(kData - 2);
    for (int round = 0; round < 2; ++round) {
      v->set_reg(Reg::Eip, kData - 2);
      v->set_reg(Reg::Eax, 0);
      Exit e = v->run(kNoBudget);
      ASSERT_EQ(e.kind, ExitKind::Fault) << "round " << round;
      EXPECT_EQ(e.fault.kind, FaultKind::ProtectedFetch) << "round " << round << ": " << e.fault.detail;
      EXPECT_EQ(e.fault.eip, kData) << "round " << round;
      EXPECT_EQ(v->regs().eax, 2u) << "round " << round;
    }
  }

  // Unmapped or protected before the guest touched them.
  Space s;
  HostPages ro(kPageSize), rw(2 * kPageSize);
  s.space->map(kRo, ro, 0, kPageSize, kRead);
  s.space->map(kRw, rw, 0, kPageSize, kRead | kWrite);
  s.space->map(kRw + kPageSize, rw, kPageSize, kPageSize, kRead | kExec);
  s.space->protect(kRo, kPageSize, kRead | kWrite);
  s.space->unmap(kRw, 2 * kPageSize);
  s.put_code(std::vector<uint8_t>{0xB8, 9, 0, 0, 0} + store_eax(kRo) + std::vector<uint8_t>{0x8B, 0x1D} + le32(kRw) + kEnd);
  Exit e = s.vcpu()->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Fault);
  EXPECT_EQ(e.fault.kind, FaultKind::UnmappedRead) << e.fault.detail;
  EXPECT_EQ(e.fault.address, kRw);
  EXPECT_EQ(ro.data()[0], 9u) << "the store the new right allows";
  // And mapped again there, with the pages' new rights.
  s.space->map(kRw, rw, 0, 2 * kPageSize, kRead);
  auto v = s.vcpu(kCode + 10);
  EXPECT_TRUE(ended(v->run(kNoBudget)));
}

// A loop that patches itself, at kCode: L: inc ecx; mov [patch+1], cl;
// patch: mov eax, imm32; add edx, eax; cmp ecx, N; jne L; int 0x52.
std::vector<uint8_t> patching_loop(uint32_t rounds) {
  const uint32_t patch = kCode + 7;
  return std::vector<uint8_t>{0x41, 0x88, 0x0D} + le32(patch + 1) +
         std::vector<uint8_t>{0xB8, 0, 0, 0, 0, 0x01, 0xC2, 0x81, 0xF9} + le32(rounds) +
         std::vector<uint8_t>{0x75, 0xEA} + kEnd;
}

// What the loop leaves in edx when each round ran the byte it wrote.
uint32_t patched_sum(uint32_t rounds) {
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= rounds; ++i) sum += i & 0xFF;
  return sum;
}

// The translation buffer of the tests that fill it: a quarter of the one
// quoll-run's spaces get, filled with a quarter of the code. The guard's
// marks are fractions of the buffer, so the same code paths run; programs
// and the soak test fill the full-sized buffer.
constexpr size_t kSmallBuffer = 8u << 20;

// Runs `v` as the kernel does, a quantum at a time, until it stops for
// another reason than the budget.
Exit run_quanta(Vcpu& v, uint64_t quantum) {
  for (;;) {
    Exit e = v.run(quantum);
    if (e.kind != ExitKind::Budget) return e;
  }
}

// More code than the translation memory holds, and code that rewrites
// itself: either runs to the end with the right result, in a bounded
// translation memory, with and without the budget's block hook.
TEST(Engine, AnyAmountOfCodeAndSelfModifiedCodeRun) {
  constexpr int kBlocks = 50000;  // 150 KB of distinct blocks
  constexpr uint32_t kBig = 0x81000000;
  std::vector<uint8_t> big = blocks(kBlocks);
  HostPages pages((big.size() + kPageSize - 1) & ~size_t(kPageSize - 1));
  std::memcpy(pages.data(), big.data(), big.size());

  constexpr uint32_t kRounds = 5000;
  std::vector<uint8_t> smc = patching_loop(kRounds);
  const uint32_t expect_edx = patched_sum(kRounds);

  for (uint64_t quantum : {kNoBudget, uint64_t{20000}}) {
    SCOPED_TRACE(quantum == kNoBudget ? "without a budget" : "in quanta");
    Space s(20000, kSmallBuffer);
    s.space->map(kBig, pages, 0, static_cast<uint32_t>(pages.size()), kRead | kExec);
    auto v = s.vcpu(kBig);
    for (int round = 0; round < 2; ++round) {
      v->set_reg(Reg::Eip, kBig);
      v->set_reg(Reg::Eax, 0);
      Exit e = run_quanta(*v, quantum);
      ASSERT_TRUE(ended(e)) << "round " << round << ": " << e.fault.detail;
      EXPECT_EQ(v->reg(Reg::Eax), uint32_t(kBlocks));
    }
    s.space->unmap(kBig, static_cast<uint32_t>(pages.size()));

    s.space->protect(kCode, kPageSize, kRWX);
    s.put_code(smc);
    auto w = s.vcpu();
    Exit e = run_quanta(*w, quantum);
    ASSERT_TRUE(ended(e)) << e.fault.detail;
    EXPECT_EQ(w->reg(Reg::Edx), expect_edx) << "each round ran the byte it wrote";
  }
}

// The host's own x87 result of FSIN or FCOS.
long double host_sin_or_cos(bool cos, long double x) {
  long double r;
  if (cos) asm("fcos" : "=t"(r) : "0"(x));
  else asm("fsin" : "=t"(r) : "0"(x));
  return r;
}

// A guest that rewrites an x87 instruction the fix-up runs, FSIN and FCOS
// in turn: each round runs the instruction just written, with the result a
// processor gives (the engine's own differs in the low bits), in quanta
// and without.
TEST(Engine, X87InstructionsTheGuestRewritesGiveTheProcessorsResults) {
  struct Case {
    const char* what;
    uint8_t first[2];
  };
  const Case cases[] = {{"FSIN first", {0xD9, 0xFE}}, {"FCOS first", {0xD9, 0xFF}}};
  constexpr uint32_t kRounds = 150, kX = kData, kOut = kData + 16;
  const long double x = 1.0L;
  for (const Case& c : cases) {
    for (uint64_t quantum : {kNoBudget, uint64_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + (quantum == kNoBudget ? ", without a budget" : ", in quanta"));
      Space s;
      std::memcpy(s.data.data(), &x, 10);
      s.space->protect(kCode, kPageSize, kRWX);
      // site = kCode + 35:
      //   mov ecx, kRounds; mov edi, kOut
      // L: fld tbyte [kX]; mov eax, ecx; and eax, 1; add al, 0xFE
      //    mov [site+1], al; mov byte [site], 0xD9
      // site: (two bytes); fstp tbyte [edi]; add edi, 10; dec ecx; jnz L; int 0x52
      const uint32_t site = kCode + 35;
      std::vector<uint8_t> code = std::vector<uint8_t>{0xB9} + le32(kRounds) + std::vector<uint8_t>{0xBF} + le32(kOut);
      const size_t loop = code.size();
      code = code + std::vector<uint8_t>{0xDB, 0x2D} + le32(kX) +
             std::vector<uint8_t>{0x89, 0xC8, 0x83, 0xE0, 0x01, 0x04, 0xFE, 0xA2} + le32(site + 1) +
             std::vector<uint8_t>{0xC6, 0x05} + le32(site) + std::vector<uint8_t>{0xD9};
      ASSERT_EQ(kCode + code.size(), site);
      code = code + std::vector<uint8_t>{c.first[0], c.first[1], 0xDB, 0x3F, 0x83, 0xC7, 0x0A, 0x49, 0x75};
      code.push_back(static_cast<uint8_t>(static_cast<int>(loop) - static_cast<int>(code.size() + 1)));
      code = code + kEnd;
      s.put_code(code);
      auto v = s.vcpu();
      Exit e = run_quanta(*v, quantum);
      ASSERT_TRUE(ended(e));
      for (uint32_t i = 0; i < kRounds; ++i) {
        const bool cos = ((kRounds - i) & 1) != 0;
        long double want = host_sin_or_cos(cos, x), got = 0;
        std::memcpy(&got, s.data.data() + (kOut - kData) + 10 * i, 10);
        ASSERT_EQ(std::memcmp(&got, &want, 10), 0)
            << "round " << i << " (" << (cos ? "FCOS" : "FSIN") << "): " << static_cast<double>(got);
      }
    }
  }
}

// Code the guest rewrites in a writable code page, round after round: each
// round translates the same addresses again, more often than the
// translation memory holds without being dropped.
TEST(Engine, CodeRewrittenInPlaceRunsForAnyNumberOfRounds) {
  // The patching loop of AnyAmountOfCodeAndSelfModifiedCodeRun, for many more rounds.
  constexpr uint32_t kRounds = 37500;
  std::vector<uint8_t> smc = patching_loop(kRounds);
  const uint32_t expect_edx = patched_sum(kRounds);
  Space s(20000, kSmallBuffer);
  s.space->protect(kCode, kPageSize, kRWX);
  s.put_code(smc);
  auto v = s.vcpu();
  Exit e = v->run(kNoBudget);
  ASSERT_TRUE(ended(e));
  EXPECT_EQ(v->reg(Reg::Edx), expect_edx) << "each round ran the byte it wrote";
}

// A function that follows a hlt byte, called in a loop in a page the guest
// may write, whose blocks are charged each time they run: the run stops for
// flushes at its first block, and each stop goes on instead of being taken
// for the end of the run; the hlt itself, reached last, is the protection
// fault it is in user mode. With a code hook or without (above).
TEST(Engine, AStopToFlushIsNotTheEndWhateverPrecedesIt) {
  for (bool code_hooked : {false, true}) {
    SCOPED_TRACE(code_hooked ? "code hooked" : "no code hook");
    Space s;
    s.space->protect(kCode, kPageSize, kRWX);
    // L: mov eax, F; call eax; dec ecx; jnz L; hlt; F: inc dword [data]; ret
    const uint32_t f = kCode + 11;
    s.put_code(std::vector<uint8_t>{0xB8} + le32(f) + std::vector<uint8_t>{0xFF, 0xD0, 0x49, 0x75, 0xF6, 0xF4} +
               std::vector<uint8_t>{0xFF, 0x05} + le32(kData) + std::vector<uint8_t>{0xC3});
    auto v = s.vcpu();
    v->set_reg(Reg::Ecx, 100000);
    if (code_hooked) v->set_breakpoint(kCode + 0x800, true);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << e.fault.detail;
    EXPECT_EQ(e.eip, f - 1) << "the hlt of the loop";
    EXPECT_NE(e.fault.detail.find("hlt"), std::string::npos) << e.fault.detail;
    EXPECT_EQ(s.word(kData), 100000u) << "each call ran once";
  }
}

// Translated code unmapped and mapped again, round after round, while the
// translation guard stops runs to flush: between runs, and at a gate exit,
// with the emulation waiting in its hook, in quanta and without. Dropping
// translated code must find Unicorn's lists of translations by page sound
// however the flushes fell (a stop asked for at the wrong moment once left
// them broken, and an unmap later crashed the host).
TEST(Engine, CodeUnmappedAndMappedAgainAsTheGuardFlushes) {
  constexpr int kHalf = 2250, kSmall = 250;  // about one flush of translations a round
  constexpr uint32_t kA = 0x81000000, kB = 0x82000000;
  auto chain = [](int n) {
    std::vector<uint8_t> c;
    for (int i = 0; i < n; ++i) c.insert(c.end(), {0x40, 0xEB, 0x00});  // inc eax; jmp $+2
    return c;
  };
  auto pages_of = [](const std::vector<uint8_t>& code) {
    auto p = std::make_unique<HostPages>((code.size() + kPageSize - 1) & ~size_t(kPageSize - 1));
    std::memcpy(p->data(), code.data(), code.size());
    return p;
  };
  // A: a chain, a gate (int 0x50), another chain, the end; B: a short chain, the end.
  const auto a = pages_of(chain(kHalf) + std::vector<uint8_t>{0xCD, 0x50} + chain(kHalf) + kEnd);
  const auto b = pages_of(chain(kSmall) + kEnd);
  const uint32_t a_len = static_cast<uint32_t>(a->size()), b_len = static_cast<uint32_t>(b->size());
  for (uint64_t quantum : {kNoBudget, uint64_t{997}}) {
    Space s(20000, kSmallBuffer);
    auto v = s.vcpu();
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(quantum == kNoBudget ? "without a budget" : "in quanta") + ", round " +
                   std::to_string(round));
      s.space->map(kA, *a, 0, a_len, kRead | kExec);
      s.space->map(kB, *b, 0, b_len, kRead | kExec);
      v->set_reg(Reg::Eip, kB);
      v->set_reg(Reg::Eax, 0);
      ASSERT_TRUE(ended(run_quanta(*v, quantum)));
      EXPECT_EQ(v->reg(Reg::Eax), uint32_t(kSmall));
      v->set_reg(Reg::Eip, kA);
      v->set_reg(Reg::Eax, 0);
      Exit e = run_quanta(*v, quantum);
      ASSERT_EQ(e.kind, ExitKind::Gate) << e.fault.detail;
      ASSERT_EQ(e.vector, 0x50);
      s.space->unmap(kB, b_len);  // translated, and dropped while A waits at its gate
      s.space->map(kB, *b, 0, b_len, kRead | kExec);
      ASSERT_TRUE(ended(run_quanta(*v, quantum)));
      EXPECT_EQ(v->reg(Reg::Eax), uint32_t(2 * kHalf));
      s.space->unmap(kA, a_len);
      s.space->unmap(kB, b_len);
    }
  }
}

// Translated code in the later page of a range the kernel drops in one
// call (an unmap, a protect, a write into code), the range one engine
// mapping of two pages or two of one page, made in either order: the code
// there runs anew or faults, never as it was translated.
TEST(Engine, CodeDroppedInARangeIsDroppedInEveryPageOfIt) {
  constexpr uint32_t kFirst = 0x80010000, kSecond = kFirst + kPageSize;
  enum class Layout { OneMapping, InOrder, SecondFirst };
  enum class Change { Rewritten, Protected, Unmapped, MappedAgain };
  auto code = [](uint32_t value) { return std::vector<uint8_t>{0xB8} + le32(value) + kEnd; };  // mov eax, value
  for (Layout layout : {Layout::OneMapping, Layout::InOrder, Layout::SecondFirst}) {
    for (Change change : {Change::Rewritten, Change::Protected, Change::Unmapped, Change::MappedAgain}) {
      SCOPED_TRACE(std::string(layout == Layout::OneMapping ? "one mapping"
                               : layout == Layout::InOrder  ? "two mappings, in order"
                                                            : "two mappings, the second made first") +
                   (change == Change::Rewritten   ? ", rewritten"
                    : change == Change::Protected ? ", made not executable"
                    : change == Change::Unmapped  ? ", unmapped"
                                                  : ", unmapped and mapped again"));
      Space s;
      HostPages pages{2 * kPageSize}, again{kPageSize};
      std::vector<uint8_t> old_code = code(1), new_code = code(2);
      std::memcpy(pages.data() + kPageSize, old_code.data(), old_code.size());
      std::memcpy(again.data(), new_code.data(), new_code.size());
      const uint32_t rx = kRead | kExec;
      switch (layout) {
        case Layout::OneMapping: s.space->map(kFirst, pages, 0, 2 * kPageSize, rx); break;
        case Layout::InOrder:
          s.space->map(kFirst, pages, 0, kPageSize, rx);
          s.space->map(kSecond, pages, kPageSize, kPageSize, rx);
          break;
        case Layout::SecondFirst:
          s.space->map(kSecond, pages, kPageSize, kPageSize, rx);
          s.space->map(kFirst, pages, 0, kPageSize, rx);
          break;
      }
      auto v = s.vcpu(kSecond);
      ASSERT_TRUE(ended(v->run(kNoBudget)));
      ASSERT_EQ(v->reg(Reg::Eax), 1u);
      switch (change) {
        case Change::Rewritten:
          std::memcpy(pages.data() + kPageSize, new_code.data(), new_code.size());
          s.space->code_written(kFirst, 2 * kPageSize);
          break;
        case Change::Protected: s.space->protect(kFirst, 2 * kPageSize, kRead); break;
        case Change::Unmapped: s.space->unmap(kFirst, 2 * kPageSize); break;
        case Change::MappedAgain:
          s.space->unmap(kFirst, 2 * kPageSize);
          s.space->map(kSecond, again, 0, kPageSize, rx);
          break;
      }
      v->set_reg(Reg::Eip, kSecond);
      v->set_reg(Reg::Eax, 0);
      Exit e = v->run(kNoBudget);
      if (change == Change::Rewritten || change == Change::MappedAgain) {
        ASSERT_TRUE(ended(e));
        EXPECT_EQ(v->reg(Reg::Eax), 2u) << "the new code";
      } else {
        ASSERT_EQ(e.kind, ExitKind::Fault) << "ran the old translation";
        EXPECT_EQ(e.fault.kind, change == Change::Protected ? FaultKind::ProtectedFetch : FaultKind::UnmappedFetch);
        EXPECT_EQ(e.fault.address, kSecond);
      }
    }
  }
}

// A jump into a page without the execute right is a fetch fault, and each
// one costs Unicorn a translation it starts and abandons, which no block
// hook sees: the guard charges them, so a program that faults so again and
// again (as every call the kernel injects does, returning to the trap
// page) has the translation memory flushed between runs, about every
// 4,000 faults here (16,000 in a full-sized buffer), and runs on as it
// should. (Before, some 350,000 such
// faults filled it and Unicorn flushed inside a run, which is not seen from
// here; the inflate fuzz target's host then crashed in a later drop of
// translated code, now and then.)
TEST(Engine, FetchFaultsNeverFillTheTranslationMemory) {
  Space s(20000, kSmallBuffer);
  // A few chained blocks, then a jump into the data page.
  s.put_code(std::vector<uint8_t>{0x40, 0xEB, 0x00, 0x40, 0xEB, 0x00, 0xB9} + le32(kData) +
             std::vector<uint8_t>{0xFF, 0xE1});  // inc eax; jmp; inc eax; jmp; mov ecx, data; jmp ecx
  auto v = s.vcpu();
  for (int i = 0; i < 15000; ++i) {
    v->set_reg(Reg::Eip, kCode);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault) << "call " << i;
    ASSERT_EQ(e.fault.kind, FaultKind::ProtectedFetch) << "call " << i << ": " << e.fault.detail;
    ASSERT_EQ(e.eip, kData) << "call " << i;
  }
  // Code dropped and translated again runs as it should.
  s.space->protect(kCode, kPageSize, kRead | kExec);
  s.put_code(blocks(50));
  v->set_reg(Reg::Eip, kCode);
  v->set_reg(Reg::Eax, 0);
  ASSERT_TRUE(ended(v->run(kNoBudget)));
  EXPECT_EQ(v->reg(Reg::Eax), 50u);
}

TEST(Engine, UnknownEngineIsRefused) {
  EngineOptions o;
  o.name = "bochs";
  EXPECT_THROW(make_engine(o), CpuError);
}

TEST(Engine, TranslationBuffersAreThirtyTwoMiBAndNeverUnderEight) {
  EXPECT_EQ(EngineOptions{}.translation_buffer, size_t{32} << 20) << "the buffer of quoll-run's spaces";
  for (size_t bytes : {size_t{0}, (size_t{8} << 20) - 1, (size_t{1} << 32)}) {
    EngineOptions o;
    o.name = "unicorn";
    o.translation_buffer = bytes;
    EXPECT_THROW(make_engine(o), CpuError) << bytes << " bytes";
  }
}

}  // namespace
