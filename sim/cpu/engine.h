// The emulated i386 CPU of one process. This folder is the only place that
// calls Unicorn; everything above it sees guest memory, registers, runs and
// stop reasons.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;
struct uc_context;

namespace quoll::cpu {

// A host-side failure of the emulator itself (not a guest fault).
struct CpuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum Perm : uint32_t { kRead = 1, kWrite = 2, kExec = 4, kRWX = 7 };

constexpr uint32_t kPageSize = 0x1000;
// The flat segments every process runs on. Library code reloads the data
// segment registers with 0x40 itself, so that selector is fixed.
constexpr uint16_t kCodeSelector = 0x38;
constexpr uint16_t kDataSelector = 0x40;
// The GDT lives in a page the guest cannot reach through its own allocations.
constexpr uint32_t kGdtAddress = 0xFFFFF000;

struct Regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
  uint32_t eip = 0, eflags = 0x202;
  uint16_t cs = kCodeSelector, ds = kDataSelector, es = kDataSelector, fs = kDataSelector,
           gs = kDataSelector, ss = kDataSelector;
};

// Why a run of the engine ended.
enum class StopKind {
  Stopped,       // a hook asked for the stop (kernel call that blocks, trap, quantum)
  Fault,         // the guest faulted; see Fault
};

enum class FaultKind {
  UnmappedRead, UnmappedWrite, UnmappedFetch, ProtectedRead, ProtectedWrite, ProtectedFetch,
  InvalidInstruction, CpuException, Other,
};

struct Fault {
  FaultKind kind = FaultKind::Other;
  uint32_t address = 0;   // the memory address for memory faults
  uint32_t eip = 0;
  uint32_t vector = 0;    // for CpuException
  std::string detail;     // human-readable kind, e.g. "divide error"
};

struct RunResult {
  StopKind kind = StopKind::Stopped;
  Fault fault;
};

// A saved CPU state (registers, flags, segments, x87 and SSE state).
class Context {
 public:
  Context() = default;
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();
  bool valid() const { return ctx_ != nullptr; }

 private:
  friend class Engine;
  uc_context* ctx_ = nullptr;
};

class Engine {
 public:
  // Interrupt handler: gets the vector; returns true if the interrupt was
  // served (a kernel gate), false to turn it into a fault of the guest.
  using InterruptFn = std::function<bool(uint32_t vector)>;
  using CodeFn = std::function<void(uint32_t address)>;
  using PortInFn = std::function<std::optional<uint32_t>(uint16_t port, int size)>;
  using PortOutFn = std::function<bool(uint16_t port, int size, uint32_t value)>;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Maps [base, base+size) to host memory `host` (page aligned, size bytes,
  // owned by the caller for as long as it is mapped).
  void map(uint32_t base, uint32_t size, uint32_t perms, void* host);
  void unmap(uint32_t base, uint32_t size);
  void protect(uint32_t base, uint32_t size, uint32_t perms);

  Regs regs() const;
  void set_regs(const Regs& r);
  uint32_t eip() const;
  void set_eip(uint32_t v);
  // The registers the kernel gates use, without touching the rest.
  uint32_t eax() const;
  uint32_t ebx() const;
  uint32_t esp() const;
  void set_eax(uint32_t v);
  // Moves the thread: used to divert it into another entry point.
  void set_reg_esp_eip(uint32_t esp, uint32_t eip);
  uint32_t reg(int uc_reg) const;          // for sim/cpu only
  void set_reg(int uc_reg, uint32_t v);

  Context save() const;
  void save(Context& into) const;
  void restore(const Context& from);
  // Puts the processor's reset state into the x87 and SSE units: the state a
  // new thread starts with.
  void reset_fpu();

  void on_interrupt(InterruptFn fn) { interrupt_ = std::move(fn); }
  // Calls fn before the instruction at `address` runs. Add hooks before the
  // code at that address is first run (translated code is not revisited).
  void add_code_hook(uint32_t address, CodeFn fn);
  // Block counting for preemption: fn is called at the start of every
  // translated block while enabled. Enabling flushes translated code.
  void set_block_hook(std::function<void(uint32_t address)> fn);
  void clear_block_hook();
  bool block_hook_enabled() const { return block_hook_ != 0; }
  void set_port_handlers(PortInFn in, PortOutFn out);

  // Installs the x87 fix-up for code at `base` (a loaded code section).
  void fix_x87(std::span<const uint8_t> code, uint32_t base);

  // Runs from `eip` until a hook stops the engine or the guest faults.
  RunResult run(uint32_t eip);
  void stop();
  // stop() for a host signal handler: no error is checked or thrown.
  void stop_async() noexcept;
  // Drops translated code, after code pages were unmapped or rewritten.
  void flush_code();

  uc_struct* raw() const { return uc_; }

 private:
  struct Hooks;
  void setup_segments();
  static void check(int err, const char* what);

  uc_struct* uc_ = nullptr;
  InterruptFn interrupt_;
  std::vector<std::unique_ptr<CodeFn>> code_fns_;
  std::function<void(uint32_t)> block_fn_;
  size_t block_hook_ = 0;
  PortInFn port_in_;
  PortOutFn port_out_;
  std::optional<Fault> pending_fault_;
  std::unique_ptr<struct X87Holder> x87_;
  bool stop_requested_ = false;
};

std::string describe(FaultKind k);

}  // namespace quoll::cpu
