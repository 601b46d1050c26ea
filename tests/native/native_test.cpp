// The native engine through the engine interface: gates, the library's
// segment loads, faults, preemption, and every route from guest code to a
// host system call, each of which must end as a fault of the guest with the
// host untouched. Skipped where the host cannot run the engine.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "cpu/engine.h"
#include "cpu/native/native_engine.h"

extern "C" const unsigned char quoll_runner_image[];

namespace {

using namespace quoll::cpu;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCode = 0x80001000, kData = 0x80002000, kStack = 0x80003000;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Native : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = native_engine_unavailable(); !why.empty()) GTEST_SKIP() << why;
    EngineOptions o;
    o.name = "native";
    engine = make_engine(o);
    space = engine->new_address_space();
    code = std::make_unique<HostPages>(kPageSize);
    data = std::make_unique<HostPages>(kPageSize);
    stack = std::make_unique<HostPages>(kPageSize);
    space->map(kCode, *code, 0, kPageSize, kRead | kExec);
    space->map(kData, *data, 0, kPageSize, kRead | kWrite);
    space->map(kStack, *stack, 0, kPageSize, kRead | kWrite);
  }
  std::unique_ptr<Vcpu> vcpu(const Bytes& bytes) {
    std::memcpy(code->data(), bytes.data(), bytes.size());
    auto v = engine->new_vcpu(*space);
    ThreadState s;
    s.regs.eip = kCode;
    s.regs.esp = kStack + kPageSize - 16;
    v->set_state(s);
    return v;
  }
  uint32_t word(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, data->data() + (at - kData), 4);
    return v;
  }
  std::unique_ptr<Engine> engine;
  std::unique_ptr<AddressSpace> space;
  std::unique_ptr<HostPages> code, data, stack;
};

const Bytes kGate50 = {0xCD, 0x50};

TEST_F(Native, GateExitsWithTheRegistersAndMemoryTheGuestLeft) {
  // mov eax, 42; mov [kData], 0x1234; int 0x50; mov ebx, eax; int 0x52
  auto v = vcpu(Bytes{0xB8} + le32(42) + Bytes{0xC7, 0x05} + le32(kData) + le32(0x1234) + kGate50 +
                Bytes{0x89, 0xC3, 0xCD, 0x52});
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Gate) << e.fault.detail;
  EXPECT_EQ(e.vector, 0x50u);
  EXPECT_EQ(e.eip, kCode + 17);
  EXPECT_EQ(v->reg(Reg::Eax), 42u);
  EXPECT_EQ(word(kData), 0x1234u);
  Regs r = v->regs();
  EXPECT_EQ(r.cs, kUserCodeSelector);
  EXPECT_EQ(r.ss, kUserStackSelector);
  EXPECT_EQ(r.ds, kDataSelector);
  // The kernel's answer goes back into the guest.
  v->set_reg(Reg::Eax, 7);
  e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Gate);
  EXPECT_EQ(e.vector, 0x52u);
  EXPECT_EQ(v->reg(Reg::Ebx), 7u);
}

TEST_F(Native, TheLibrarysDataSelectorLoadsAreServed) {
  // mov ax, 0x40; mov ds, ax; mov es, ax; push 0x40; pop fs; push 0x43; pop ss;
  // mov [kData], 5; int 0x50
  auto v = vcpu(Bytes{0x66, 0xB8, 0x40, 0x00, 0x8E, 0xD8, 0x8E, 0xC0, 0x6A, 0x40, 0x0F, 0xA1, 0x6A, 0x43, 0x17,
                      0xC7, 0x05} + le32(kData) + le32(5) + kGate50);
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Gate) << e.fault.detail;
  EXPECT_EQ(word(kData), 5u);
  Regs r = v->regs();
  EXPECT_EQ(r.ds, kDataSelector);
  EXPECT_EQ(r.fs, kDataSelector);
  EXPECT_EQ(r.ss, kUserStackSelector);
  EXPECT_EQ(r.esp, kStack + kPageSize - 16);
}

TEST_F(Native, FaultsArriveAsTheirKinds) {
  struct Case {
    const char* name;
    Bytes code;
    FaultKind kind;
    uint32_t vector;
    uint32_t address;
  };
  const Case cases[] = {
      {"ud2", {0x0F, 0x0B}, FaultKind::InvalidInstruction, 0, 0},
      {"divide by zero", {0x31, 0xC9, 0xF7, 0xF1}, FaultKind::CpuException, 0, 0},
      {"read unmapped", Bytes{0xA1} + le32(0x1000), FaultKind::UnmappedRead, 0, 0x1000},
      {"write unmapped", Bytes{0xC7, 0x05} + le32(0x2000) + le32(1), FaultKind::UnmappedWrite, 0, 0x2000},
      {"fnstenv to unmapped", Bytes{0xD9, 0x35} + le32(0x2000) + Bytes{0xCD, 0x50}, FaultKind::UnmappedWrite, 0,
       0x2000},
      {"write to code", Bytes{0xC7, 0x05} + le32(kCode) + le32(1), FaultKind::ProtectedWrite, 0, kCode},
      {"run data", Bytes{0xB8} + le32(kData) + Bytes{0xFF, 0xE0}, FaultKind::ProtectedFetch, 0, kData},
      {"hlt", {0xF4}, FaultKind::CpuException, 13, 0},
      {"int 0x51", {0xCD, 0x51}, FaultKind::CpuException, 13, 0},
      {"load selector 0x38 into ds", {0x66, 0xB8, 0x38, 0x00, 0x8E, 0xD8}, FaultKind::CpuException, 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = vcpu(c.code);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault);
    EXPECT_EQ(e.fault.kind, c.kind) << e.fault.detail;
    // The exit and the vcpu stand where the fault says, as on Unicorn.
    EXPECT_EQ(e.eip, e.fault.eip);
    EXPECT_EQ(v->reg(Reg::Eip), e.fault.eip);
    if (c.kind == FaultKind::CpuException) {
      EXPECT_EQ(e.fault.vector, c.vector) << e.fault.detail;
    }
    if (c.address) {
      EXPECT_EQ(e.fault.address, c.address);
    }
  }
}

TEST_F(Native, PortAccessesAreExitsTheKernelServes) {
  // mov dx, 0x3F8; mov al, 'A'; out dx, al; in al, 0x60; int 0x50
  auto v = vcpu(Bytes{0x66, 0xBA, 0xF8, 0x03, 0xB0, 'A', 0xEE, 0xE4, 0x60} + kGate50);
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo) << e.fault.detail;
  EXPECT_TRUE(e.io.write);
  EXPECT_EQ(e.io.port, 0x3F8);
  EXPECT_EQ(e.io.value, uint32_t('A'));
  e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo);
  EXPECT_FALSE(e.io.write);
  EXPECT_EQ(e.io.port, 0x60);
  v->complete_port_in(0x99);
  e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::Gate);
  EXPECT_EQ(v->reg(Reg::Eax) & 0xFF, 0x99u);
}

TEST_F(Native, AWatchpointStopsAfterTheAccessAndRunsOn) {
  // mov eax, [kData+8]; mov [kData+4], 7; mov [kData+12], 9; int 0x50
  const Bytes code = Bytes{0xA1} + le32(kData + 8) + Bytes{0xC7, 0x05} + le32(kData + 4) + le32(7) +
                     Bytes{0xC7, 0x05} + le32(kData + 12) + le32(9) + kGate50;
  {
    SCOPED_TRACE("a write");
    auto v = vcpu(code);
    v->set_watchpoint(kData + 4, 4, Watch::Write, true);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Watchpoint) << e.fault.detail;
    EXPECT_EQ(e.watched, kData + 4);
    EXPECT_EQ(e.eip, kCode + 15) << "past the store";
    EXPECT_EQ(word(kData + 4), 7u);
    EXPECT_EQ(v->run(kNoBudget).kind, ExitKind::Gate) << "the read before and the store after pass";
    EXPECT_EQ(word(kData + 12), 9u);
  }
  {
    SCOPED_TRACE("any access, then removed");
    auto v = vcpu(code);
    v->set_watchpoint(kData + 8, 2, Watch::Access, true);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Watchpoint) << e.fault.detail;
    EXPECT_EQ(e.eip, kCode + 5) << "past the read";
    v->set_watchpoint(kData + 8, 2, Watch::Access, false);
    EXPECT_EQ(v->run(kNoBudget).kind, ExitKind::Gate);
  }
  // What the processor cannot watch is refused, not ignored.
  auto v = vcpu(code);
  EXPECT_THROW(v->set_watchpoint(kData, 4, Watch::Read, true), CpuError);
  EXPECT_THROW(v->set_watchpoint(kData + 6, 4, Watch::Write, true), CpuError) << "crosses 8-byte alignment";
  v->set_watchpoint(kData, 4, Watch::Write, true);
  EXPECT_THROW(v->set_watchpoint(kData + 8, 4, Watch::Write, true), CpuError) << "a second one";
}

// Signals reach the runner at any point of the calls that map memory for
// it (a kick, or its quantum clock on a loaded host): each call still ends
// with its result and the runner goes on.
TEST_F(Native, SignalsMetInAMappingCallAreDropped) {
  pid_t runner = 0;
  std::ifstream children("/proc/self/task/" + std::to_string(gettid()) + "/children");
  while (children >> runner) {
  }
  ASSERT_GT(runner, 0);
  std::atomic<bool> stop{false};
  // Paced: a signal sent faster than the runner can take one in would meet
  // every resume with the next, and no call could ever end.
  std::thread signaller([&] {
    while (!stop.load()) {
      kill(runner, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::string failed;
  try {
    for (int i = 0; i < 2000; ++i) {
      space->protect(kData, kPageSize, kRead);
      space->protect(kData, kPageSize, kRead | kWrite);
    }
  } catch (const CpuError& e) {
    failed = e.what();
  }
  stop.store(true);
  signaller.join();
  ASSERT_EQ(failed, "");
  auto v = vcpu(Bytes{0xC7, 0x05} + le32(kData) + le32(3) + kGate50);
  EXPECT_EQ(v->run(kNoBudget).kind, ExitKind::Gate);
  EXPECT_EQ(word(kData), 3u);
}

TEST_F(Native, ASpinningThreadIsPreemptedAndKicked) {
  auto v = vcpu({0xEB, 0xFE});  // jmp $
  Exit e = v->run(engine->budget_for(3));
  ASSERT_EQ(e.kind, ExitKind::Budget) << e.fault.detail;
  EXPECT_EQ(e.eip, kCode);
  EXPECT_GE(e.spent, 3u);
  std::thread kicker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v->kick();
  });
  e = v->run(kNoBudget);
  kicker.join();
  EXPECT_EQ(e.kind, ExitKind::Kicked);
}

TEST_F(Native, ThreadsOfOneSpaceKeepTheirOwnState) {
  // fld1; fadd st0, st0; int 0x50 (one thread doubles one, the other is fresh)
  auto a = vcpu({0xD9, 0xE8, 0xDC, 0xC0, 0xCD, 0x50});
  auto b = engine->new_vcpu(*space);
  ThreadState s;
  s.regs.eip = kCode + 4;
  s.regs.eax = 99;
  s.regs.esp = kStack + 64;
  b->set_state(s);
  ASSERT_EQ(a->run(kNoBudget).kind, ExitKind::Gate);
  ASSERT_EQ(b->run(kNoBudget).kind, ExitKind::Gate);
  EXPECT_EQ(b->reg(Reg::Eax), 99u);
  ThreadState sa = a->state(), sb = b->state();
  EXPECT_NE(sa.fpu.status_word() & 0x3800, 0u);  // TOP moved by the push
  EXPECT_EQ(sb.fpu, FpuState::reset());
  // Back to a, whose x87 state comes back with it.
  b->set_state(sa);
  EXPECT_EQ(b->state().fpu, sa.fpu);
}

// Every way guest code could make a host system call, each trying to delete
// a canary file: each ends as a fault and the canary stays.
TEST_F(Native, NoRouteFromGuestCodeReachesTheHost) {
  std::filesystem::path canary = std::filesystem::temp_directory_path() / ("quoll-canary-" + std::to_string(getpid()));
  std::ofstream(canary) << "still here";
  std::memcpy(data->data(), canary.c_str(), canary.string().size() + 1);
  auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(quoll_runner_image);
  const uint64_t runner_entry = ehdr->e_entry;
  const uint32_t far64 = kCode + 0x100;  // where the 64-bit code of a far jump lies
  const Bytes unlink32 = Bytes{0xB8} + le32(10) + Bytes{0xBB} + le32(kData);  // eax = unlink, ebx = path
  const Bytes to64 = Bytes{0xEA} + le32(far64) + Bytes{0x33, 0x00};          // jmp far 0x33:far64
  struct Case {
    const char* name;
    Bytes code;
    Bytes code64;  // at far64
  };
  Bytes unlink64 = Bytes{0xB8} + le32(87) + Bytes{0xBF} + le32(kData) + Bytes{0x0F, 0x05};
  Bytes into_runner = Bytes{0x48, 0xB8} + Bytes{uint8_t(runner_entry), uint8_t(runner_entry >> 8),
                                                uint8_t(runner_entry >> 16), uint8_t(runner_entry >> 24),
                                                uint8_t(runner_entry >> 32), uint8_t(runner_entry >> 40),
                                                uint8_t(runner_entry >> 48), uint8_t(runner_entry >> 56)} +
                      Bytes{0xFF, 0xE0};  // mov rax, entry; jmp rax
  const Case cases[] = {
      {"int 0x80", unlink32 + Bytes{0xCD, 0x80}, {}},
      {"sysenter", unlink32 + Bytes{0x89, 0xE5, 0x0F, 0x34}, {}},
      {"syscall", unlink32 + Bytes{0x0F, 0x05}, {}},
      {"far jump to the 64-bit segment, then syscall", to64, unlink64},
      {"far call to the 64-bit segment, then syscall",
       Bytes{0x9A} + le32(far64) + Bytes{0x33, 0x00}, unlink64},
      {"jump into the runner's own code", to64, into_runner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(code->data(), 0xCC, kPageSize);
    if (!c.code64.empty()) std::memcpy(code->data() + 0x100, c.code64.data(), c.code64.size());
    auto v = vcpu(c.code);
    Exit e = v->run(kNoBudget);
    EXPECT_EQ(e.kind, ExitKind::Fault);
    EXPECT_TRUE(std::filesystem::exists(canary));
    // The runner is still there and still runs guest code.
    auto w = vcpu(kGate50);
    EXPECT_EQ(w->run(kNoBudget).kind, ExitKind::Gate);
  }
  std::string text;
  std::getline(std::ifstream(canary), text);
  EXPECT_EQ(text, "still here");
  std::filesystem::remove(canary);
}

}  // namespace

// What both engines give alike: the string port instructions, the segment
// loads from memory, and whether a fault on an unmapped page was a read or
// a write.
class BothEngines : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string_view(GetParam()) == "native") {
      if (std::string why = native_engine_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    EngineOptions o;
    o.name = GetParam();
    engine = make_engine(o);
    space = engine->new_address_space();
    for (auto* p : {&code, &data, &stack}) *p = std::make_unique<HostPages>(kPageSize);
    space->map(kCode, *code, 0, kPageSize, kRead | kExec);
    space->map(kData, *data, 0, kPageSize, kRead | kWrite);
    space->map(kStack, *stack, 0, kPageSize, kRead | kWrite);
  }
  std::unique_ptr<Vcpu> vcpu(const Bytes& bytes, uint32_t esp = kStack + kPageSize - 16) {
    std::memset(code->data(), 0xCC, kPageSize);
    std::memcpy(code->data(), bytes.data(), bytes.size());
    space->code_written(kCode, kPageSize);
    auto v = engine->new_vcpu(*space);
    ThreadState s;
    s.regs.eip = kCode;
    s.regs.esp = esp;
    v->set_state(s);
    return v;
  }
  void put(uint32_t at, const Bytes& b) { std::memcpy(data->data() + (at - kData), b.data(), b.size()); }
  std::unique_ptr<Engine> engine;
  std::unique_ptr<AddressSpace> space;
  std::unique_ptr<HostPages> code, data, stack;
};

INSTANTIATE_TEST_SUITE_P(Engines, BothEngines, ::testing::Values("unicorn", "native"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(BothEngines, StringPortInstructionsExitOnceAnElement) {
  // mov esi, kData; mov edi, kData+16; mov ecx, 2; mov dx, 0x80; rep outsd;
  // mov ecx, 3; mov dx, 0x60; rep insb; outsw; int 0x50
  put(kData, le32(0x11223344) + le32(0x55667788) + Bytes{0x99, 0xAA});
  auto v = vcpu(Bytes{0xBE} + le32(kData) + Bytes{0xBF} + le32(kData + 16) + Bytes{0xB9} + le32(2) +
                Bytes{0x66, 0xBA, 0x80, 0x00, 0xF3, 0x6F} + Bytes{0xB9} + le32(3) +
                Bytes{0x66, 0xBA, 0x60, 0x00, 0xF3, 0x6C, 0x66, 0x6F} + kGate50);
  for (uint32_t want : {0x11223344u, 0x55667788u}) {
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::PortIo) << e.fault.detail;
    EXPECT_TRUE(e.io.write);
    EXPECT_EQ(e.io.port, 0x80);
    EXPECT_EQ(e.io.size, 4);
    EXPECT_EQ(e.io.value, want);
  }
  for (uint32_t in : {0xA1u, 0xA2u, 0xA3u}) {
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::PortIo) << e.fault.detail;
    EXPECT_FALSE(e.io.write);
    EXPECT_EQ(e.io.port, 0x60);
    EXPECT_EQ(e.io.size, 1);
    v->complete_port_in(in);
  }
  Exit e = v->run(kNoBudget);
  ASSERT_EQ(e.kind, ExitKind::PortIo) << e.fault.detail;
  EXPECT_EQ(e.io.size, 2);
  EXPECT_EQ(e.io.value, 0xAA99u);
  ASSERT_EQ(v->run(kNoBudget).kind, ExitKind::Gate);
  Regs r = v->regs();
  EXPECT_EQ(r.esi, kData + 10);
  EXPECT_EQ(r.edi, kData + 19);
  EXPECT_EQ(r.ecx, 0u);
  EXPECT_EQ(data->data()[16], 0xA1);
  EXPECT_EQ(data->data()[18], 0xA3);
}

TEST_P(BothEngines, SegmentLoadsFromMemoryTakeTheLibrarysSelectors) {
  // [kData] = 0x40; [kData+2] = 0x43; [kData+8] = far pointer 0x12345678:0x40,
  // [kData+16] = 0x9ABCDEF0:0x43
  put(kData, Bytes{0x40, 0x00, 0x43, 0x00});
  put(kData + 8, le32(0x12345678) + Bytes{0x40, 0x00});
  put(kData + 16, le32(0x9ABCDEF0) + Bytes{0x43, 0x00});
  const uint32_t sp = kStack + kPageSize - 16;
  struct Case {
    const char* name;
    Bytes code;
    Reg reg;        // the register the offset goes to, Eip for none
    uint32_t want;
  };
  const Case cases[] = {
      {"mov ds, [m]", Bytes{0x8E, 0x1D} + le32(kData), Reg::Eip, 0},
      {"mov ss, [ebx+2]", Bytes{0xBB} + le32(kData) + Bytes{0x8E, 0x53, 0x02}, Reg::Eip, 0},
      {"lds eax, [m]", Bytes{0xC5, 0x05} + le32(kData + 8), Reg::Eax, 0x12345678},
      {"les ecx, [ebx+8]", Bytes{0xBB} + le32(kData) + Bytes{0xC4, 0x4B, 0x08}, Reg::Ecx, 0x12345678},
      {"lfs edx, [m]", Bytes{0x0F, 0xB4, 0x15} + le32(kData + 8), Reg::Edx, 0x12345678},
      {"lgs esi, [m]", Bytes{0x0F, 0xB5, 0x35} + le32(kData + 8), Reg::Esi, 0x12345678},
      {"lss esp, [m]", Bytes{0x0F, 0xB2, 0x25} + le32(kData + 16), Reg::Esp, 0x9ABCDEF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = vcpu(c.code + kGate50);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Gate) << e.fault.detail;
    Regs r = v->regs();
    EXPECT_EQ(r.ds, kDataSelector);
    EXPECT_EQ(r.ss, kUserStackSelector);
    if (c.reg != Reg::Eip) {
      EXPECT_EQ(v->reg(c.reg), c.want);
    }
    if (c.reg != Reg::Esp) {
      EXPECT_EQ(r.esp, sp);
    }
  }
}

TEST_P(BothEngines, AFaultOnAnUnmappedPageSaysReadOrWrite) {
  const uint32_t hole = 0x1000;
  struct Case {
    const char* name;
    Bytes code;
    uint32_t esp;
    FaultKind kind;
    uint32_t address;
  };
  const uint32_t sp = kStack + kPageSize - 16;
  const Case cases[] = {
      {"mov eax, [hole]", Bytes{0xA1} + le32(hole), sp, FaultKind::UnmappedRead, hole},
      {"mov [hole], eax", Bytes{0xA3} + le32(hole), sp, FaultKind::UnmappedWrite, hole},
      {"mov byte [ebx+4], 1", Bytes{0xBB} + le32(hole) + Bytes{0xC6, 0x43, 0x04, 0x01}, sp, FaultKind::UnmappedWrite,
       hole + 4},
      {"add [hole], eax", Bytes{0x01, 0x05} + le32(hole), sp, FaultKind::UnmappedRead, hole},
      {"push eax", {0x50}, hole + 0x10, FaultKind::UnmappedWrite, hole + 0xC},
      {"call", Bytes{0xE8} + le32(0), hole + 0x10, FaultKind::UnmappedWrite, hole + 0xC},
      {"pop [kData]", Bytes{0x8F, 0x05} + le32(kData), hole + 0x10, FaultKind::UnmappedRead, hole + 0x10},
      {"push [hole]", Bytes{0xFF, 0x35} + le32(hole), sp, FaultKind::UnmappedRead, hole},
      {"stosd", Bytes{0xBF} + le32(hole) + Bytes{0xAB}, sp, FaultKind::UnmappedWrite, hole},
      {"movsd from the hole", Bytes{0xBE} + le32(hole) + Bytes{0xBF} + le32(kData) + Bytes{0xA5}, sp,
       FaultKind::UnmappedRead, hole},
      {"movsd into the hole", Bytes{0xBE} + le32(kData) + Bytes{0xBF} + le32(hole) + Bytes{0xA5}, sp,
       FaultKind::UnmappedWrite, hole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = vcpu(c.code, c.esp);
    Exit e = v->run(kNoBudget);
    ASSERT_EQ(e.kind, ExitKind::Fault);
    EXPECT_EQ(e.fault.kind, c.kind) << e.fault.detail;
    EXPECT_EQ(e.fault.address, c.address);
  }
}

// Stepping: each instruction a Step, a gate the Gate exit past it, and
// counted runs stop at the same exits.
TEST_P(BothEngines, StepsOverAGateGiveTheGate) {
  auto v = vcpu(Bytes{0x90} + kGate50 + Bytes{0x90});
  const std::pair<ExitKind, uint32_t> want[] = {
      {ExitKind::Step, kCode + 1}, {ExitKind::Gate, kCode + 3}, {ExitKind::Step, kCode + 4}};
  for (auto [kind, eip] : want) {
    Exit e = v->step();
    EXPECT_EQ(e.kind, kind) << "at " << std::hex << eip << " " << e.fault.detail;
    EXPECT_EQ(e.eip, eip);
    EXPECT_EQ(v->reg(Reg::Eip), eip);
  }
  auto w = vcpu(kGate50 + Bytes{0x90});
  Exit e = w->run_instructions(2);
  EXPECT_EQ(e.kind, ExitKind::Gate);
  EXPECT_EQ(e.vector, 0x50u);
  e = w->run_instructions(1);
  EXPECT_EQ(e.kind, ExitKind::Step);
  EXPECT_EQ(w->reg(Reg::Eip), kCode + 3);
}
