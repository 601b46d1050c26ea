// The emulated i386 processor, as the kernel sees it: an engine makes
// address spaces and vcpus; a vcpu runs guest code until something the
// kernel must see happens and says what it was (an exit); the kernel
// decides, changes what it wants and runs the vcpu again. No kernel code
// runs inside an engine. Thread state is a plain value that fork, tests and
// a debugger copy.
//
// Two engines exist: "unicorn" (Unicorn 2.1 behind this interface, in
// cpu/unicorn/) and "native" (the host processor, in a traced runner
// process, cpu/native/); "auto" picks native where the host allows it.
// Nothing above this folder sees which one runs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quoll::cpu {

// A host-side failure of the engine itself (not a guest fault).
struct CpuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum Perm : uint32_t { kNone = 0, kRead = 1, kWrite = 2, kExec = 4, kRWX = 7 };

constexpr uint32_t kPageSize = 0x1000;
// The flat segments every thread runs on, in user mode (CPL 3): 0x38 is a
// code and 0x40 a data descriptor, both of privilege level 3. Library code
// reloads the data segment registers with 0x40 itself, so that selector is
// fixed. CS and SS carry the privilege level in their low bits, as the
// processor requires of them in user mode: 0x3B and 0x43.
constexpr uint16_t kCodeSelector = 0x38;
constexpr uint16_t kDataSelector = 0x40;
constexpr uint16_t kUserPrivilege = 3;
constexpr uint16_t kUserCodeSelector = kCodeSelector | kUserPrivilege;
constexpr uint16_t kUserStackSelector = kDataSelector | kUserPrivilege;
// The vectors of the two kernel gates, the only INT n user code may use.
constexpr bool is_gate(uint32_t vector) { return vector == 0x50 || vector == 0x52; }
// Addresses from here up belong to the engine (its descriptor table and the
// code that enters user mode); an address space maps nothing of the
// kernel's there.
constexpr uint32_t kEngineReserved = 0xFFFF0000;

struct Regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
  uint32_t eip = 0, eflags = 0x202;
  uint16_t cs = kUserCodeSelector, ds = kDataSelector, es = kDataSelector, fs = kDataSelector,
           gs = kDataSelector, ss = kUserStackSelector;
  bool operator==(const Regs&) const = default;
};

// One general register, for the reads and writes of a kernel call.
enum class Reg { Eax, Ebx, Ecx, Edx, Esi, Edi, Ebp, Esp, Eip, Eflags };

// The field of `r` that holds `which`.
template <class R>
auto* reg_field(R& r, Reg which) {
  switch (which) {
    case Reg::Eax: return &r.eax;
    case Reg::Ebx: return &r.ebx;
    case Reg::Ecx: return &r.ecx;
    case Reg::Edx: return &r.edx;
    case Reg::Esi: return &r.esi;
    case Reg::Edi: return &r.edi;
    case Reg::Ebp: return &r.ebp;
    case Reg::Esp: return &r.esp;
    case Reg::Eip: return &r.eip;
    case Reg::Eflags: return &r.eflags;
  }
  return &r.eax;
}

// The x87 and SSE state, laid out as FXSAVE writes it: control word at 0,
// status word at 2, the abridged tag byte at 4 (bit i set: physical
// register i holds a value), opcode at 6, instruction and data pointers at
// 8 and 16, MXCSR at 24, ST(0) to ST(7) at 32 (16 bytes each, 10 used),
// XMM0 to XMM7 at 160.
struct FpuState {
  alignas(16) std::array<uint8_t, 512> fxsave{};

  // The processor's reset state, as FNINIT and a fresh MXCSR leave it: the
  // state a new thread starts with.
  static FpuState reset();
  uint16_t control_word() const;
  uint16_t status_word() const;
  uint32_t mxcsr() const;
  bool operator==(const FpuState&) const = default;
};
static_assert(sizeof(FpuState) == 512);

// Everything of one guest thread the processor holds.
struct ThreadState {
  Regs regs;
  FpuState fpu = FpuState::reset();
  bool operator==(const ThreadState&) const = default;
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

// An IN or OUT instruction (or one element of INS or OUTS), whatever the
// privilege level: the kernel decides which ports a program may use. Access
// is decided by the port it names (the low 16 bits of DX or its immediate);
// `size` is 1, 2 or 4 bytes.
struct PortAccess {
  uint16_t port = 0;
  uint8_t size = 0;
  bool write = false;
  uint32_t value = 0;  // OUT: the value written
};

enum class ExitKind {
  Gate,        // INT 0x50 or INT 0x52 (is_gate) in `vector`; EIP is past it
  Fault,       // the guest faulted: `fault`; EIP is the faulting instruction. A
               // privileged instruction, an INT n to another vector and a
               // segment load user mode may not make are protection faults
               // (vector 13) whose detail names the instruction.
  Budget,      // the budget ran out at the start of the block at EIP, before it ran
  Breakpoint,  // EIP reached a breakpoint of this vcpu; the instruction has not run
  Step,        // step() ran one instruction, run_instructions() its count
  Kicked,      // kick() ended the run
  PortIo,      // an IN or OUT: `io`; an IN waits for complete_port_in
  Watchpoint,  // the instruction at (or, for the engine, near) EIP accesses memory a
               // watchpoint of this vcpu covers, at `watched`; a write's bytes are
               // already in memory, and running on completes the instruction
  Served,      // the vcpu's gate server answered a gate inside the run and asked
               // for the run to end (EIP is past the INT): nothing left to serve
};

// Which accesses a watchpoint stops at.
enum class Watch { Write = 1, Read = 2, Access = 3 };

// What a gate's caller hands the kernel in registers, as they were at the
// INT (the kernel reads them at every call; with the exit they cost no
// register reads of their own): EAX, and EBX for gate 0x52 or ESP for gate
// 0x50; an engine may leave the other of those two 0.
struct GateRegs {
  uint32_t eax = 0, ebx = 0, esp = 0;
};

struct Exit {
  ExitKind kind = ExitKind::Kicked;
  uint32_t eip = 0;
  uint32_t vector = 0;   // Gate
  GateRegs gate;         // Gate (and Served)
  Fault fault;           // Fault
  PortAccess io;         // PortIo
  uint32_t watched = 0;  // Watchpoint: the address accessed
  Watch watch = Watch::Write;  // Watchpoint: which watchpoint kind it met
  uint64_t spent = 0;    // budget units this run used
};

// Host memory that guest pages map: page-aligned, zero-filled at first.
// Private anonymous memory, or, once an engine that runs guest code in
// another host process asked for it (share_with_runners), a piece of one
// memory file that process maps too (`offset` in `shared_fd()`).
class HostPages {
 public:
  explicit HostPages(size_t size);
  ~HostPages();
  HostPages(const HostPages&) = delete;
  HostPages& operator=(const HostPages&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint64_t offset() const { return offset_; }
  bool shared() const { return shared_; }

  // Pages made from now on live in the shared memory file; throws CpuError
  // when the host cannot make one.
  static void share_with_runners();
  // The shared memory file, or -1 before share_with_runners.
  static int shared_fd();
  // Pages destroyed from now on stay mapped until the host process exits
  // (see leave_engine_memory_to_exit).
  static void leave_to_exit();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t offset_ = 0;
  bool shared_ = false;
};

// The engine's side of one process's memory: what the processor may reach
// and with which rights. The kernel keeps its own table of regions and
// permissions above it, the one truth, and tells the engine every change.
// Addresses and lengths are page-aligned.
class AddressSpace {
 public:
  virtual ~AddressSpace() = default;
  // Maps [va, va+len) to `len` bytes of `pages` from `offset`; the pages
  // stay alive while mapped.
  virtual void map(uint32_t va, const HostPages& pages, uint32_t offset, uint32_t len, uint32_t perms) = 0;
  virtual void unmap(uint32_t va, uint32_t len) = 0;
  virtual void protect(uint32_t va, uint32_t len, uint32_t perms) = 0;
  // The host changed guest bytes in [va, va+len) that may be code (any
  // length): whatever the engine made of the old bytes goes.
  virtual void code_written(uint32_t va, uint32_t len) = 0;
};

// A run that ends only at an exit of the guest's own.
constexpr uint64_t kNoBudget = UINT64_MAX;

class Vcpu;

// The kernel's side of a gate, for an engine that can offer a gate to the
// kernel without ending the run (the Unicorn engine: the emulation waits in
// its interrupt hook meanwhile, on the same host thread). serve_in_run sees
// the exit a gate would give, but for its eip, which is 0 (a register read
// on every call): the vcpu's EIP, past the INT, says it. It may read and
// change the vcpu's state and memory as at an exit, and must not run any
// vcpu (the engine refuses).
class GateServer {
 public:
  enum class Answer {
    Exit,            // not served: the run ends with the Gate exit as usual
    Served,          // served: the run goes on past the INT
    ServedThenExit,  // served: the run ends with a Served exit
  };
  virtual Answer serve_in_run(Vcpu& v, const Exit& gate) = 0;

 protected:
  ~GateServer() = default;
};

// One guest thread's processor. Its state may be read and changed whenever
// run() is not executing; the change applies to the next run.
class Vcpu {
 public:
  virtual ~Vcpu() = default;
  virtual ThreadState state() const = 0;
  virtual void set_state(const ThreadState& s) = 0;
  // The general and segment registers alone (cheaper than the whole state).
  virtual Regs regs() const = 0;
  virtual void set_regs(const Regs& r) = 0;
  virtual uint32_t reg(Reg r) const = 0;
  virtual void set_reg(Reg r, uint32_t v) = 0;

  // Runs guest code until an exit. `budget` is in the engine's units (see
  // Engine::budget_for); kNoBudget runs without one.
  virtual Exit run(uint64_t budget) = 0;
  // Runs one instruction (Step), or stops at an earlier exit.
  virtual Exit step() = 0;
  // Runs `count` instructions (at least 1; Step when they ran), or stops at
  // an earlier exit: a stop at an exact instruction, inside a block as well
  // as at its start, the same for the same code and state.
  virtual Exit run_instructions(uint64_t count) = 0;
  // Ends the current or next run soon with Kicked; safe in a signal handler.
  virtual void kick() noexcept = 0;
  // A breakpoint stops this vcpu (not others of the address space) before
  // the instruction at `va`. Running on from a Breakpoint exit runs that
  // instruction.
  virtual void set_breakpoint(uint32_t va, bool on) = 0;
  // A watchpoint stops this vcpu at its accesses of [va, va+len) of kind
  // `kind` (a Watchpoint exit). The engine watches memory only while some
  // vcpu of the address space has a watchpoint.
  virtual void set_watchpoint(uint32_t va, uint32_t len, Watch kind, bool on) = 0;
  // The value an IN of the last PortIo exit reads; all ones if none is given.
  virtual void complete_port_in(uint32_t value) = 0;
  // Who is offered this vcpu's gates inside a run (none: null). An engine
  // that cannot serve them there ignores it: every gate is then an exit.
  virtual void set_gate_server(GateServer* s) { (void)s; }
};

// The engine a run gets unless told otherwise: QUOLL_CPU from the
// environment (so that one setting chooses it for quoll-run, the harness
// and the tests), else "unicorn".
std::string default_engine_name();

struct EngineOptions {
  std::string name = default_engine_name();
  // How much guest code one quantum of the scheduler is, for the Unicorn
  // engine: translated blocks started (deterministic).
  uint64_t blocks_per_quantum = 20000;
  // The Unicorn engine's translation buffer of one address space, in bytes
  // (8 MiB at least). Tests set it lower to fill it with less code.
  size_t translation_buffer = 32u << 20;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string_view name() const = 0;
  // Whether the same code and state always spend a budget at the same point.
  virtual bool budget_is_deterministic() const = 0;
  // The budget of `quanta` scheduler quanta, in the engine's units.
  virtual uint64_t budget_for(uint64_t quanta) const = 0;
  // What guest code reads from a segment register the kernel loaded with
  // `sel` (the kernel itself always sees its own selectors).
  virtual uint16_t selector_seen_by_guest(uint16_t sel) const { return sel; }
  virtual std::unique_ptr<AddressSpace> new_address_space() = 0;
  // A vcpu on `space` (made by this engine), in a fresh thread's state.
  virtual std::unique_ptr<Vcpu> new_vcpu(AddressSpace& space) = 0;
};

// The host process ends as soon as its run is over (quoll-run): address
// spaces and guest pages destroyed from now on leave what the engine holds
// for them, and the pages themselves, to the process's exit instead of
// freeing it piece by piece. No guest code may run after the call. Under
// the leak checker everything is freed as before.
void leave_engine_memory_to_exit();

// The engine named in `o`; throws CpuError for a name no engine has.
std::unique_ptr<Engine> make_engine(const EngineOptions& o = {});

// Why the native engine cannot run on this host, in one line, or "" when
// it can (tried once: a runner is started and ended): why "auto" takes
// the Unicorn engine.
std::string native_engine_unavailable();

std::string describe(FaultKind k);
// The fault of a processor exception or of a software interrupt nothing
// serves: "divide error", "unexpected software interrupt 0x51".
Fault vector_fault(uint32_t vector, uint32_t eip);

}  // namespace quoll::cpu
