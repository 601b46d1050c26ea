// Random bytes as guest code. An input is one page of a program's code,
// run on a fresh address space of the engine the kernel uses, with a stack
// page (a guard page below it) and a data page, for a bounded number of
// translated blocks. Every exit is served as the kernel serves it: a fault,
// an unexpected interrupt or a port no one opened ends the run; a kernel
// gate, an opened port and the budget's end go on (HLT, privileged in user
// mode, is a fault). Whatever the code does, the host must not crash and
// every fault must be reported as one.
//
// Input: a flags byte, then the code (at most a page).
//   bit 0  the code page is writable too (self-modifying code)
//   bit 1  the first instructions run one at a time (step)
//   bit 2  the state is read back and written again at every exit, as a
//          context switch does
//   bit 7  instead of code: kernel calls with random numbers, registers
//          and arguments into the two gates of a real process, served by
//          the real dispatcher (see Gates below)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cpu/engine.h"
#include "guest_session.h"
#include "kernel/calls.h"

namespace {

using namespace quoll::cpu;

constexpr uint32_t kCode = 0x80001000;
constexpr uint32_t kData = 0x80004000;
constexpr uint32_t kStack = 0xA0000000;   // where the kernel puts thread stacks
constexpr uint32_t kGuard = kStack - kPageSize;
// A thread's quantum is 20000 blocks; a few small ones keep a run short
// while still crossing quanta.
constexpr uint64_t kQuantum = 256;
constexpr int kQuanta = 8;
constexpr int kMaxExits = 512;
constexpr int kMaxSteps = 32;
// The ports this run opens, as --ports would: latches that read back the
// last value written.
constexpr uint16_t kFirstPort = 0x80, kLastPort = 0x8F;

enum Flags : uint8_t { kWritableCode = 1, kStepFirst = 2, kSwitchState = 4, kGateCalls = 0x80 };

using quoll::fuzz::finding;

// Unicorn itself carries no coverage marks, so the search would see little
// of what the code did. These counters, which libFuzzer reads as features
// of an input, tell it where in the page each exit came and what the exit
// was: code that runs further, or stops differently, is new.
constexpr size_t kExitFeatures = 8 * 48;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t g_features[kPageSize + kExitFeatures];

void feature(size_t i) {
  if (g_features[i] < 255) ++g_features[i];
}

void note(const Exit& e) {
  if (e.eip - kCode < kPageSize) feature(e.eip - kCode);
  size_t sub = 0;
  switch (e.kind) {
    case ExitKind::Fault:
      sub = e.fault.kind == FaultKind::CpuException ? 16 + std::min<uint32_t>(e.fault.vector, 31)
                                                    : static_cast<size_t>(e.fault.kind);
      break;
    case ExitKind::Gate: sub = e.vector & 47; break;
    case ExitKind::PortIo: sub = e.io.size * 2u + e.io.write; break;
    default: break;
  }
  feature(kPageSize + static_cast<size_t>(e.kind) * 48 + sub);
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// A fault the kernel could not report properly is a finding too: one
// without a description, or a processor exception outside the processor's
// vectors.
void check_fault(const Fault& f) {
  if (f.detail.empty()) finding("a fault without a description at " + hex(f.eip));
}

void check_exception(const Fault& f) {
  check_fault(f);
  if (f.kind == FaultKind::CpuException && f.vector >= 32)
    finding("a processor exception with vector " + std::to_string(f.vector) + " at " + hex(f.eip));
}

struct Run {
  Engine& engine;
  HostPages code{kPageSize}, data{kPageSize}, guard{kPageSize}, stack{kPageSize};
  std::unique_ptr<AddressSpace> space;
  std::unique_ptr<Vcpu> cpu;
  uint32_t latches[kLastPort - kFirstPort + 1] = {};
  uint8_t flags = 0;

  Run(Engine& e, uint8_t f, const uint8_t* bytes, size_t n) : engine(e), flags(f) {
    std::memcpy(code.data(), bytes, n);
    // Code that runs off its end meets INT3, which ends the run.
    std::memset(code.data() + n, 0xCC, kPageSize - n);
    space = engine.new_address_space();
    space->map(kCode, code, 0, kPageSize, kRead | kExec | ((f & kWritableCode) ? kWrite : 0));
    space->map(kData, data, 0, kPageSize, kRead | kWrite);
    space->map(kGuard, guard, 0, kPageSize, kNone);
    space->map(kStack, stack, 0, kPageSize, kRead | kWrite);
    cpu = engine.new_vcpu(*space);
    ThreadState s;
    s.regs.eip = kCode;
    s.regs.esp = kStack + kPageSize - 16;
    // Pointers into the data page, so that stores and string instructions
    // reach memory; a small count for REP.
    s.regs.ebx = s.regs.esi = kData;
    s.regs.edi = kData + kPageSize / 2;
    s.regs.ebp = s.regs.esp;
    s.regs.ecx = 16;
    cpu->set_state(s);
  }

  // The kernel's write of a call's result into guest memory; a record in
  // the code page changes code under the running program.
  void put_result(uint32_t at) {
    for (auto [base, pages] : {std::pair{kCode, &code}, std::pair{kData, &data}}) {
      if (at - base > kPageSize - 4) continue;
      if (base == kCode && !(flags & kWritableCode)) return;
      std::memset(pages->data() + (at - base), 0xFF, 4);
      space->code_written(at, 4);
    }
  }

  // Serves one exit; false when the kernel would end the program there.
  bool serve(const Exit& e, bool& budget_gone) {
    note(e);
    switch (e.kind) {
      case ExitKind::Fault:
        check_exception(e.fault);
        // The fault report, a debugger and the thread's state all name one
        // instruction.
        if (e.eip != e.fault.eip || cpu->reg(Reg::Eip) != e.fault.eip)
          finding("a fault at " + hex(e.fault.eip) + " with the exit at " + hex(e.eip) + " and the vcpu at " +
                  hex(cpu->reg(Reg::Eip)));
        return false;
      case ExitKind::Gate:
        if (e.vector != 0x50 && e.vector != 0x52) {
          check_fault(vector_fault(e.vector, e.eip));
          return false;
        }
        // No kernel here: every call fails, as an unknown one does, its
        // result where the gate's caller looks for it.
        if (e.vector == 0x50) put_result(cpu->reg(Reg::Eax) + 8);
        else cpu->set_reg(Reg::Eax, 0xFFFFFFFF);
        return true;
      case ExitKind::PortIo: {
        if (e.io.size != 1 && e.io.size != 2 && e.io.size != 4)
          finding("a port access of " + std::to_string(e.io.size) + " bytes at " + hex(e.eip));
        if (e.io.port < kFirstPort || e.io.port > kLastPort) return false;
        uint32_t& latch = latches[e.io.port - kFirstPort];
        if (e.io.write) latch = e.io.value;
        else cpu->complete_port_in(latch);
        return true;
      }
      case ExitKind::Budget:
        budget_gone = true;
        return true;
      case ExitKind::Step:
        return true;
      case ExitKind::Breakpoint:
        finding("a breakpoint exit with no breakpoint set, at " + hex(e.eip));
      case ExitKind::Watchpoint:
        finding("a watchpoint exit with no watchpoint set, at " + hex(e.eip));
      case ExitKind::Kicked:
        finding("a kicked exit with no kick, at " + hex(e.eip));
      case ExitKind::Served:
        finding("a served gate with no gate server, at " + hex(e.eip));
    }
    finding("an exit of unknown kind");
  }

  void go() {
    int exits = 0;
    if (flags & kStepFirst) {
      for (int i = 0; i < kMaxSteps; ++i, ++exits) {
        bool ignored = false;
        if (!serve(cpu->step(), ignored)) return;
      }
    }
    for (int q = 0; q < kQuanta; ++q) {
      uint64_t left = kQuantum;
      for (;;) {
        if (++exits > kMaxExits) return;
        Exit e = cpu->run(left);
        if (e.spent > left) finding("a run spent " + std::to_string(e.spent) + " of a budget of " + std::to_string(left));
        left -= e.spent;
        bool budget_gone = false;
        if (!serve(e, budget_gone)) return;
        if (flags & kSwitchState) cpu->set_state(cpu->state());
        if (budget_gone) break;
      }
    }
  }
};

// Kernel calls through the gates, as random code would make them, into one
// process of the harness program kept for many inputs (a fresh one costs a
// whole start-up). An input after its flags byte is a list of calls of
// kCallBytes each: the gate, the call number, then for each of five words a
// kind byte and four bytes. A word is taken raw, as a pointer into a scratch
// buffer, as one of a few strings, or as a small signed number. Bit 0 of
// the gate byte picks gate 0x50, bit 1 puts two of the words in the gate's
// registers instead of what the library puts there. Calls that end the process, start
// threads or processes, or wait are left out: a lone thread that waits for
// ever stops the run, and their own fuzzing needs more than one thread.
constexpr size_t kCallBytes = 2 + 5 * 5;
constexpr int kMaxCalls = 8;
// A process collects heap blocks, shared memory, files and handles; a fresh
// one now and then keeps a long run from ending at the limits.
constexpr int kCallsPerProcess = 2000;
constexpr uint32_t kBuffer = 4096;

bool left_out(uint32_t number) {
  switch (number) {
    case 2: case 3: case 4: case 5: case 6: case 9: case 10: case 25: case 26: case 31:
    case 43: case 44: case 45: case 46: case 55: case 67:
      return true;
    default:
      return false;
  }
}

class Gates {
 public:
  Gates() : root_(make_root()) { start(); }
  ~Gates() {
    s_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Gates(const Gates&) = delete;
  Gates& operator=(const Gates&) = delete;

  void calls(const uint8_t* in, size_t n) {
    for (int k = 0; k < kMaxCalls && n >= kCallBytes; ++k, in += kCallBytes, n -= kCallBytes) {
      if (++made_ > kCallsPerProcess) start();
      one(in);
    }
  }

 private:
  static std::string make_root() {
    std::string t = (std::filesystem::temp_directory_path() / "quoll-cpu-fuzz-XXXXXX").string();
    if (!mkdtemp(t.data())) finding("cannot make a temporary root for the gate calls");
    return t;
  }

  void start() {
    s_.reset();
    s_ = std::make_unique<quoll::fuzz::Session>("", root_);
    auto& p = *s_->p;
    // push ebx; mov eax, [esp+8]; mov ebx, [esp+12]; int 0x52; pop ebx; ret
    static const uint8_t gate52[] = {0x53, 0x8B, 0x44, 0x24, 0x08, 0x8B, 0x5C, 0x24, 0x0C, 0xCD, 0x52, 0x5B, 0xC3};
    // mov eax, [esp+4]; int 0x50; ret
    static const uint8_t gate50[] = {0x8B, 0x44, 0x24, 0x04, 0xCD, 0x50, 0xC3};
    gate52_ = p.code(gate52);
    gate50_ = p.code(gate50);
    block_ = p.alloc(32);
    buffer_ = p.alloc(kBuffer);
    strings_.clear();
    for (const char* t : {"", "a", "/f", "x/y/../z", "sem", "\x1b]0;t\x07", "%s%n%d"}) strings_.push_back(p.str(t));
    made_ = 0;
    history_.clear();
  }

  uint32_t word(const uint8_t* at) const {
    uint32_t raw;
    std::memcpy(&raw, at + 1, 4);
    switch (at[0] & 3) {
      case 0: return raw;
      case 1: return buffer_ + raw % kBuffer;
      case 2: return strings_[raw % strings_.size()];
      default: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(raw)));
    }
  }

  void one(const uint8_t* in) {
    auto& p = *s_->p;
    bool gate50 = in[0] & 1;
    bool raw_regs = in[0] & 2;
    uint32_t number = in[1] % 72;
    if (left_out(number)) return;
    uint32_t w[5];
    for (int i = 0; i < 5; ++i) w[i] = word(in + 2 + 5 * i);
    std::optional<uint32_t> r;
    if (gate50) {
      // The record: type, parameter, result.
      uint32_t rec[3] = {number, w[0], 0};
      p.write(block_, std::span(reinterpret_cast<const uint8_t*>(rec), sizeof rec));
      uint32_t args[1] = {raw_regs ? w[1] : block_};
      r = p.try_call(gate50_, args);
    } else {
      const auto* info = quoll::kernel::find_call(number);
      uint32_t blk[6] = {number, w[0], w[1], w[2], w[3], w[4]};
      p.write(block_, std::span(reinterpret_cast<const uint8_t*>(blk), sizeof blk));
      uint32_t count = info ? static_cast<uint32_t>(info->gate52_count()) : 1;
      uint32_t args[2] = {raw_regs ? w[3] : count, raw_regs ? w[4] : block_};
      r = p.try_call(gate52_, args);
    }
    // The process lives across inputs: a finding names the calls it made.
    history_ += describe(gate50, raw_regs, number, w) + "\n";
    // Bad arguments fail the call; the kernel may warn, never fault the
    // process for them. A call can still end it or wait for ever when
    // the registers point the gate at a record or block of some other call
    // (exit, pause): a fresh process goes on.
    if (!r) {
      if (!p.process().fault_report.empty())
        finding("a kernel call faulted the process: " + quoll::fuzz::show(p.process().fault_report) +
                "; its calls since it started:\n" + history_);
      start();
      return;
    }
    s_->warnings.str("");
    p.clear_console();
  }

  static std::string describe(bool gate50, bool raw_regs, uint32_t number, const uint32_t (&w)[5]) {
    std::string d = std::string(gate50 ? "0x50" : "0x52") + (raw_regs ? " raw" : "") + " call " + std::to_string(number);
    for (uint32_t v : w) d += " " + hex(v);
    return d;
  }

  std::string root_;
  std::string history_;
  std::unique_ptr<quoll::fuzz::Session> s_;
  uint32_t gate52_ = 0, gate50_ = 0, block_ = 0, buffer_ = 0;
  std::vector<uint32_t> strings_;
  int made_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kPageSize) return 0;
  if (data[0] & kGateCalls) {
    static Gates gates;
    gates.calls(data + 1, size - 1);
    return 0;
  }
  static std::unique_ptr<Engine> engine = make_engine();
  Run r(*engine, data[0], data + 1, size - 1);
  r.go();
  return 0;
}
