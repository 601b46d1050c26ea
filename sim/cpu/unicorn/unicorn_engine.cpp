// Unicorn 2.1 behind the engine interface.
//
// One Unicorn instance per address space. uc_emu_start runs on a fiber of
// the address space (fiber.h): a hook that must show the kernel something
// (a gate, a port access, the budget's end, a breakpoint) records the exit
// and yields to the kernel's stack; the next run() resumes the hook, which
// returns into the emulator as if nothing had happened. So a kernel call
// costs two stack switches, not a stop and a restart of the emulator, and
// no exception is ever on the emulator's frames. A call the kernel answers
// at once costs not even those: the interrupt hook offers the gate to the
// vcpu's GateServer first, which serves it on the emulator's stack (and may
// not run or settle any vcpu meanwhile: refused).
//
// The vcpus of an address space take turns on its one processor: a vcpu's
// state is put on the engine when it runs and read back when another one
// does. Before another vcpu runs, or the engine's code or hooks change while
// the emulator is inside a translated block, the suspended emulation is
// settled: resumed with a stop request, so that it returns from
// uc_emu_start at a clean instruction boundary. At most one emulation on a
// host thread is suspended at any time.
//
// Guest code runs in user mode (CPL 3, IOPL 0) on flat descriptors of
// privilege level 3, so the processor refuses every privileged instruction
// with a protection fault, which the engine reports naming the instruction
// (protection.h). The kernel is entered through the two gates alone: the
// interrupt hook turns INT 0x50 and INT 0x52 into gate exits and any other
// INT n into the protection fault a gate of DPL 0 would give. Unicorn needs
// no IDT and no TSS for that: it never reads the IDT (every interrupt goes
// to the hook) and never consults an I/O permission bitmap (every IN and
// OUT goes to its hooks, at any privilege), so the kernel decides each
// port access from the PortIo exit.
//
// Also here, as the engine's own business: the x87 fix-up (cpu/x87/),
// translated code dropped whenever code changes or loses its execute
// right, and the x87 and SSE state read and written only when the guest
// used it (CR0.TS makes the first x87 or SSE instruction after a state
// switch raise #NM, which the engine takes, clears and retries; user code
// can neither clear TS nor read CR0).
#include "cpu/unicorn/unicorn_engine.h"

#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUOLL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOLL_LEAK_CHECKED 1
#endif
#endif
#ifdef QUOLL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "cpu/unicorn/fault_site.h"
#include "cpu/unicorn/fiber.h"
#include "cpu/unicorn/protection.h"
#include "cpu/x87/x87_fixup.h"
#include "cpu/x87/x87_site_cache.h"

namespace quoll::cpu {

namespace {

class UnicornSpace;
class UnicornVcpu;

// The translation buffer of a space is EngineOptions::translation_buffer
// (small: one engine per process, many processes), at least this much.
constexpr size_t kMinTcgBufferSize = 8u << 20;
// Unicorn crashes the host when its translation buffer fills in the
// middle of a run: it flushes the buffer and then patches a jump into a
// block that was in it (tb_set_jmp_target). So the buffer never fills:
// Unicorn reports each block it translates to the edge hook (on_edge), with
// its size, before the block runs, and the hook adds an estimate of the
// host code made for it; every translation is charged, a block the kernel
// or the guest rewrote included. The block hook of the next block to run
// (the new one, first of all) sees the sum, and past flush_mark it stops the
// run there, at a block boundary; the engine flushes outside the emulation
// and the run goes on. The estimate is generous (a TCG block is far
// smaller), so half the buffer is never reached by translation alone.
//
// The edge hook only adds: it is called inside Unicorn's lookup of the next
// block, before the block just made is linked to the one before, and the
// run is stopped only where a block hook can stop it, at any block.
//
// A fetch fault costs Unicorn a translation too: it starts a block at the
// address, meets the missing right and abandons it, and the space it took
// is not given back until the next flush. Neither hook sees it, so the
// fault hook charges it (a program that returns to the trap page for each
// of 350,000 calls filled the buffer that way, and Unicorn flushed inside
// the run), and the next run begins with the flush when that passed the
// mark.
constexpr size_t flush_mark(size_t buffer) { return buffer / 2; }
// A stop asked for in a block of a writable code page does not always land
// at a block whose hook ran (seen: a routine storing beside its own code,
// called in a loop, came back at its start with its hook not run, and a
// restart there ran its first store twice). So the stop is asked for in a
// block the guest cannot rewrite, and in a writable one only when the
// buffer is nearer full (code that runs only there).
constexpr size_t rewritable_flush_mark(size_t buffer) { return buffer / 4 * 3; }
constexpr size_t kHostBytesPerBlock = 1024;
constexpr size_t kHostBytesPerGuestByte = 128;
// Unicorn reports a translation only once some block has left translated
// code the ordinary way in the engine's life: until then (the first blocks
// after the engine is made, and after each interrupt or exception while
// that lasts) a block may be translated unreported, at most two for each
// such entry into the emulator (a block, and the one-instruction block
// that follows a store into the block running). Each is charged as the
// largest block could cost: one that runs to the end of the page after the
// one it starts in.
constexpr size_t kUnreportedBlockBytes = kHostBytesPerBlock + kHostBytesPerGuestByte * 2 * 4096;
// The engine's page in the reserved top of the space: the descriptor
// table, and the IRET (and its frame) that takes the processor from the
// ring 0 it starts in to user mode, once, when the space is made.
constexpr uint32_t kEnginePage = 0xFFFFF000;
constexpr uint32_t kGdtAddress = kEnginePage;
constexpr uint32_t kIretAt = kEnginePage + 0x800;
constexpr uint32_t kIretFrameAt = kEnginePage + 0x900;
// The one ring 0 descriptor, the stack segment of that IRET. User code
// cannot load it.
constexpr uint16_t kSwitchStackSelector = 0x30;
constexpr uint64_t kCr0Ts = 1u << 3;
constexpr uint32_t kDeviceNotAvailable = 7;
constexpr uint32_t kGeneralProtection = 13;
// What user code can never hold in EFLAGS: I/O privilege (bits 12-13) and
// virtual-8086 mode (bit 17).
constexpr uint32_t kEflagsIopl = 3u << 12;
constexpr uint32_t kEflagsVm = 1u << 17;

// Set by leave_engine_memory_to_exit: a space's end skips uc_close.
std::atomic<bool> g_left_to_exit{false};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw CpuError(std::string("CPU engine: ") + what + ": " + uc_strerror(err));
}

// Unicorn sets itself up at the first call that needs it, and keeps one
// small allocation of that set-up past uc_close. Under the leak checker the
// set-up is made here, at once, with the checker told to look away (only
// Unicorn's own allocations happen in it): a process then ends with no
// leak to report, and the checker does not have to symbolize a stack to
// match a suppression at the end of every test process (a fifth of a
// second each).
//
// The set-up also writes the first code into the translation buffer, which
// Unicorn asks the host to back with huge pages: that first write would
// have the host find and zero a whole 2 MiB page (and at times compact
// memory to find one), a tenth of a short process. So transparent huge
// pages are off for the host process while the set-up runs: the buffer's
// first 2 MiB stay small pages, touched as they fill, and the rest of it
// still gets huge pages for programs that translate that much. The switch
// is the process's, so set-ups take turns and leave it as they found it.
void set_up_engine(uc_engine* uc) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  const int was_off = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
  if (was_off == 0) (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  struct Restore {
    int was_off;
    ~Restore() {
      if (was_off == 0) (void)prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    }
  } restore{was_off};
#ifdef QUOLL_LEAK_CHECKED
  __lsan::ScopedDisabler unicorns_own;
#endif
  size_t page = 0;
  check(uc_query(uc, UC_QUERY_PAGE_SIZE, &page), "engine set-up");
}

int uc_perms(uint32_t p) {
  int r = 0;
  if (p & kRead) r |= UC_PROT_READ;
  if (p & kWrite) r |= UC_PROT_WRITE;
  if (p & kExec) r |= UC_PROT_EXEC;
  return r;
}

uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  uint64_t d = limit & 0xFFFF;
  d |= static_cast<uint64_t>(base & 0xFFFFFF) << 16;
  d |= static_cast<uint64_t>(access) << 40;
  d |= static_cast<uint64_t>((limit >> 16) & 0xF) << 48;
  d |= static_cast<uint64_t>(flags & 0xF) << 52;
  d |= static_cast<uint64_t>(base >> 24) << 56;
  return d;
}

int uc_reg_id(Reg r) {
  switch (r) {
    case Reg::Eax: return UC_X86_REG_EAX;
    case Reg::Ebx: return UC_X86_REG_EBX;
    case Reg::Ecx: return UC_X86_REG_ECX;
    case Reg::Edx: return UC_X86_REG_EDX;
    case Reg::Esi: return UC_X86_REG_ESI;
    case Reg::Edi: return UC_X86_REG_EDI;
    case Reg::Ebp: return UC_X86_REG_EBP;
    case Reg::Esp: return UC_X86_REG_ESP;
    case Reg::Eip: return UC_X86_REG_EIP;
    case Reg::Eflags: return UC_X86_REG_EFLAGS;
  }
  return UC_X86_REG_INVALID;
}


int kGprIds[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                 UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
// What a gate's caller hands the kernel, read in one go with EIP at the INT:
// EAX and the argument block's EBX (gate 0x52) or the frame's ESP (0x50).
int kGate52Ids[] = {UC_X86_REG_EIP, UC_X86_REG_EAX, UC_X86_REG_EBX};
int kGate50Ids[] = {UC_X86_REG_EIP, UC_X86_REG_EAX, UC_X86_REG_ESP};
int kSegIds[] = {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS};

// The x87 and SSE registers, in the order they are written: the control
// word first (rounding and precision), the status word before ST(i) (it
// sets TOP, which ST(i) is relative to).
enum FpuSlot { kFcw, kFsw, kFtw, kFop, kFip, kFcs, kFdp, kFds, kMxcsr, kSt0, kXmm0 = kSt0 + 8, kFpuSlots = kXmm0 + 8 };
int kFpuIds[kFpuSlots] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FOP, UC_X86_REG_FIP,
                          UC_X86_REG_FCS, UC_X86_REG_FDP, UC_X86_REG_FDS, UC_X86_REG_MXCSR,
                          UC_X86_REG_ST0, UC_X86_REG_ST1, UC_X86_REG_ST2, UC_X86_REG_ST3,
                          UC_X86_REG_ST4, UC_X86_REG_ST5, UC_X86_REG_ST6, UC_X86_REG_ST7,
                          UC_X86_REG_XMM0, UC_X86_REG_XMM1, UC_X86_REG_XMM2, UC_X86_REG_XMM3,
                          UC_X86_REG_XMM4, UC_X86_REG_XMM5, UC_X86_REG_XMM6, UC_X86_REG_XMM7};

template <class T>
T get(const FpuState& f, size_t at) {
  T v;
  std::memcpy(&v, f.fxsave.data() + at, sizeof v);
  return v;
}
template <class T>
void put(FpuState& f, size_t at, T v) {
  std::memcpy(f.fxsave.data() + at, &v, sizeof v);
}

struct alignas(16) FpuBuffers {
  uint8_t slot[kFpuSlots][16];
  void* ptrs[kFpuSlots];
  FpuBuffers() {
    std::memset(slot, 0, sizeof slot);
    for (int i = 0; i < kFpuSlots; ++i) ptrs[i] = slot[i];
  }
  template <class T>
  T as(int i) const {
    T v;
    std::memcpy(&v, slot[i], sizeof v);
    return v;
  }
  template <class T>
  void set(int i, T v) {
    std::memcpy(slot[i], &v, sizeof v);
  }
};

FpuState read_fpu(uc_engine* uc) {
  FpuBuffers b;
  check(uc_reg_read_batch(uc, kFpuIds, b.ptrs, kFpuSlots), "read the x87 and SSE registers");
  FpuState f;
  put<uint16_t>(f, 0, b.as<uint16_t>(kFcw));
  put<uint16_t>(f, 2, b.as<uint16_t>(kFsw));
  // The engine gives the full tag word by physical register; FXSAVE keeps
  // one bit a register: "holds a value".
  uint16_t tag = b.as<uint16_t>(kFtw);
  uint8_t abridged = 0;
  for (int i = 0; i < 8; ++i)
    if (((tag >> (2 * i)) & 3) != 3) abridged |= static_cast<uint8_t>(1u << i);
  f.fxsave[4] = abridged;
  put<uint16_t>(f, 6, b.as<uint16_t>(kFop));
  put<uint32_t>(f, 8, static_cast<uint32_t>(b.as<uint64_t>(kFip)));
  put<uint16_t>(f, 12, b.as<uint16_t>(kFcs));
  put<uint32_t>(f, 16, static_cast<uint32_t>(b.as<uint64_t>(kFdp)));
  put<uint16_t>(f, 20, b.as<uint16_t>(kFds));
  put<uint32_t>(f, 24, b.as<uint32_t>(kMxcsr));
  put<uint32_t>(f, 28, 0xFFFF);  // MXCSR_MASK
  for (int i = 0; i < 8; ++i) std::memcpy(f.fxsave.data() + 32 + 16 * i, b.slot[kSt0 + i], 10);
  for (int i = 0; i < 8; ++i) std::memcpy(f.fxsave.data() + 160 + 16 * i, b.slot[kXmm0 + i], 16);
  return f;
}

void write_fpu(uc_engine* uc, const FpuState& f) {
  FpuBuffers b;
  b.set<uint16_t>(kFcw, get<uint16_t>(f, 0));
  b.set<uint16_t>(kFsw, get<uint16_t>(f, 2));
  // The engine keeps only "empty or not" of a written tag and classifies
  // the registers itself when read.
  uint16_t tag = 0;
  for (int i = 0; i < 8; ++i)
    if (!(f.fxsave[4] & (1u << i))) tag |= static_cast<uint16_t>(3u << (2 * i));
  b.set<uint16_t>(kFtw, tag);
  b.set<uint16_t>(kFop, get<uint16_t>(f, 6));
  b.set<uint64_t>(kFip, get<uint32_t>(f, 8));
  b.set<uint16_t>(kFcs, get<uint16_t>(f, 12));
  b.set<uint64_t>(kFdp, get<uint32_t>(f, 16));
  b.set<uint16_t>(kFds, get<uint16_t>(f, 20));
  b.set<uint32_t>(kMxcsr, get<uint32_t>(f, 24));
  for (int i = 0; i < 8; ++i) std::memcpy(b.slot[kSt0 + i], f.fxsave.data() + 32 + 16 * i, 10);
  for (int i = 0; i < 8; ++i) std::memcpy(b.slot[kXmm0 + i], f.fxsave.data() + 160 + 16 * i, 16);
  check(uc_reg_write_batch(uc, kFpuIds, b.ptrs, kFpuSlots), "write the x87 and SSE registers");
}

// The address of the `nth` (from 1) port instruction (IN, OUT, INS, OUTS)
// in the block whose code `code` is, at `block`. Unicorn's EIP in a port
// hook is that of the block's start: each port instruction before it in
// the block made one access (a REP form ends its block with each round), so
// the access count since the block hook names the instruction.
std::optional<uint32_t> port_site(std::span<const uint8_t> code, uint32_t block, unsigned nth) {
  Decoder d;
  if (!d.ready()) return std::nullopt;
  const uint8_t* p = code.data();
  size_t size = code.size();
  uint64_t address = block;
  while (const cs_insn* insn = d.next(p, size, address)) {
    switch (insn->id) {
      case X86_INS_IN: case X86_INS_OUT:
      case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
      case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
        if (--nth == 0) return static_cast<uint32_t>(insn->address);
        break;
      default: break;
    }
  }
  return std::nullopt;
}

// The emulation of the host thread that is suspended inside a hook, if any.
thread_local UnicornSpace* g_suspended = nullptr;
// The kernel serves a gate inside an interrupt hook of this host thread:
// that emulation runs (it is not suspended), and no vcpu may run or settle
// until the hook returns.
thread_local bool g_serving = false;

// What the block hook, which runs before every translated block, reads and
// writes of a vcpu and of its space: plain records apart from the
// polymorphic classes, and the hook's user data is the space's one. So the
// hook's usual path is a few loads and compares (under the sanitizers, an
// access through a pointer to a polymorphic class checks its dynamic type
// each time).
struct BlockCount {
  std::atomic<bool> kicked_{false};
  uint64_t budget_ = kNoBudget, spent_ = 0;
  // A settled emulation stopped inside the block starting here: restarting
  // there is not a new block for the budget.
  std::optional<uint32_t> uncounted_at_;
};

struct BlockWatch {
  UnicornVcpu* loaded_ = nullptr;     // whose state the engine holds
  bool stopping_ = false;             // hooks stop the emulation instead of exiting
  bool first_block_ = false;
  bool flush_due_ = false;
  // The host code the blocks translated since the last flush may have
  // cost (see flush_mark), and the marks for this space's buffer.
  size_t translated_bytes_ = 0;
  size_t flush_at_ = 0, rewritable_flush_at_ = 0;
  uint32_t last_block_ = 0;  // the block whose hook ran last
  unsigned port_accesses_ = 0;  // ... and the port hooks run since
  // A stop the block hook asked for, at the block it ran for: the run ends
  // before that block runs. While any code hook exists (x87 sites,
  // breakpoints) Unicorn leaves its EIP at an earlier instruction then, so
  // the engine puts it at the block. (Two plain fields: the hook clears the
  // stop for every block.)
  bool stop_at_block_ = false;
  uint32_t block_stop_at_ = 0;
  void stop_at_block(uint32_t at) {
    stop_at_block_ = true;
    block_stop_at_ = at;
  }
  std::optional<Fault> fault_;
};

class UnicornVcpu final : public Vcpu, public BlockCount {
 public:
  explicit UnicornVcpu(UnicornSpace& space) : space_(space) {}
  ~UnicornVcpu() override;

  ThreadState state() const override;
  void set_state(const ThreadState& s) override;
  Regs regs() const override;
  void set_regs(const Regs& r) override;
  uint32_t reg(Reg r) const override;
  void set_reg(Reg r, uint32_t v) override;
  Exit run(uint64_t budget) override;
  Exit step() override { return run_instructions(1); }
  Exit run_instructions(uint64_t count) override;
  void kick() noexcept override;
  void set_breakpoint(uint32_t va, bool on) override;
  void set_watchpoint(uint32_t va, uint32_t len, Watch kind, bool on) override;
  void complete_port_in(uint32_t value) override { port_in_ = value; }
  void set_gate_server(GateServer* s) override { gate_server_ = s; }

  bool loaded() const;
  // A change of this vcpu's state while its emulation is suspended: the
  // restart after a settle is not the same block any more.
  void touched();

  UnicornSpace& space_;
  ThreadState saved_;                      // the truth while not on the engine
  std::set<uint32_t> breakpoints_;
  struct Watchpoint {
    uint32_t va, len;
    Watch kind;
    bool operator==(const Watchpoint&) const = default;
  };
  std::vector<Watchpoint> watchpoints_;
  std::optional<Exit> pending_;            // found while settling; the next run gives it
  uint32_t port_in_ = 0xFFFFFFFF;
  bool touched_ = false;
  GateServer* gate_server_ = nullptr;
};

class UnicornSpace final : public AddressSpace, public BlockWatch {
 public:
  explicit UnicornSpace(size_t translation_buffer);
  ~UnicornSpace() override;

  void map(uint32_t va, const HostPages& pages, uint32_t offset, uint32_t len, uint32_t perms) override;
  void unmap(uint32_t va, uint32_t len) override;
  void protect(uint32_t va, uint32_t len, uint32_t perms) override;
  void code_written(uint32_t va, uint32_t len) override;

  // Puts `v` on the engine, every other emulation settled first.
  void enter(UnicornVcpu& v);
  // Runs or resumes the emulation of the loaded vcpu until an exit.
  [[gnu::always_inline]] inline Exit go(UnicornVcpu& v, uint64_t count);
  // Ends a suspended emulation at a clean instruction boundary. Exits met
  // on the way are kept for the vcpu's next run, unless it is abandoned.
  void settle(bool abandon = false);
  // A run or a settle from a kernel call served inside the run would resume
  // the emulation from its own stack.
  static void refuse_if_serving() {
    if (g_serving)
      throw CpuError("CPU engine: a kernel call served inside a run tried to run or stop guest code");
  }
  void settle_if_in_block() {
    if (suspended_ && in_block_) settle();
  }
  void unload();
  void load(UnicornVcpu& v);
  ThreadState read_state();
  void write_state(const ThreadState& s);
  Regs read_regs();
  void write_regs(const Regs& r);
  void set_breakpoint_hook(uint32_t va, bool on);
  // One more (or one fewer) watchpoint in the space: the memory hook is
  // there while any exists.
  void count_watchpoint(bool on);
  bool fpu_known();
  void arm_ts(bool on);
  // Up to `len` bytes of guest code at `va`, fewer where the mapping ends.
  std::vector<uint8_t> code_at(uint32_t va, uint32_t len);
  // Whether the two bytes before `eip` are INT `vector`.
  bool int_before(uint32_t eip, uint32_t vector);
  // The fault a vector from the interrupt hook is, none for a gate.
  std::optional<Fault> interrupt_fault(uint32_t intno, uint32_t eip);
  // Takes the processor from the ring 0 Unicorn starts in to user mode.
  void enter_user_mode();
  // Gives a load or store fault the instruction that made it, in the fault
  // and in EIP (fault_site.h), once the emulation has returned.
  void find_fault_site(Fault& f);
  // A fetch fault met translating a block past its first instruction (its
  // code runs into memory it may not run) comes before any of the block has
  // run: the run goes on up to the instruction that leaves the page, which
  // then faults. Whether the emulation is to go on for that.
  bool run_up_to_fetch_fault(uc_err err) noexcept;

  // Hooks.
  static void fiber_main(void* self);
  void emulate();
  [[gnu::always_inline]] inline void suspend(const Exit& e, bool in_block);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
  // A gate offered to the vcpu's GateServer, the interrupt hook's usual
  // path; every other interrupt, and a gate that cannot be offered.
  void offer_gate(uc_engine* uc, UnicornVcpu& v, uint32_t intno) noexcept;
  [[gnu::noinline]] void interrupt_rare(uc_engine* uc, uint32_t intno) noexcept;
  static bool on_invalid(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  // The block hook's paths other than a counted block: a stop, a flush, a
  // kick, the first block of a run, the budget's end.
  [[gnu::noinline, gnu::cold]] void block_rare(uc_engine* uc, uint32_t address, uint32_t size) noexcept;
  [[gnu::noinline, gnu::cold]] void budget_ended(uint32_t address) noexcept;
  static void on_edge(uc_engine* uc, uc_tb* cur, uc_tb* prev, void* user);
  static void on_breakpoint(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void on_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static uint32_t on_in(uc_engine* uc, uint32_t port, int size, void* user);
  static void on_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user);
  // The port instruction whose hook runs, counted since the block hook.
  std::optional<uint32_t> port_hook_site();
  void hook_failed() noexcept;
  uint32_t eip() {
    if (block_hook_at_) return *block_hook_at_;
    uint32_t v = 0;
    check(uc_reg_read(uc_, UC_X86_REG_EIP, &v), "read EIP");
    return v;
  }

  void scan_x87(uint32_t va, const uint8_t* bytes, uint32_t len, bool remembered);
  bool any_exec(uint32_t va, uint32_t len) const;
  void drop_code(uint32_t va, uint32_t len);
  // Drops the translations of the executable pages of a range, one call a
  // page: Unicorn drops a range by the host memory of its first address, as
  // if the range's pages lay together there, which pages of other engine
  // mappings (and so some pages of one region) do not.
  void remove_translations(uint32_t va, uint32_t len);

  uc_engine* uc_ = nullptr;
  std::unique_ptr<X87Fixup> x87_;
  Fiber fiber_;
  bool inside_ = false;               // uc_emu_start has not returned
  bool suspended_ = false;            // ... and the fiber waits in a hook
  bool in_block_ = false;             // ... inside a translated block
  bool abandoning_ = false;           // ... and keep nothing they meet
  // While the emulation waits in the block hook: the block's address, where
  // the vcpu is. Unicorn's EIP there is that of an instruction before it
  // when the block was entered by a chained jump, which does not store EIP.
  // Gone once the kernel writes EIP itself.
  std::optional<uint32_t> block_hook_at_;
  uint32_t start_eip_ = 0;
  uint64_t count_ = 0;
  Exit exit_;
  std::optional<Fault> fetch_fault_ahead_;  // at the run's exit address
  uint32_t fetch_fault_from_ = 0;           // ... for the block from here
  std::exception_ptr error_;
  uc_hook block_hook_ = 0;
  uc_hook memory_hook_ = 0;
  size_t watchpoints_ = 0;   // of all vcpus of the space
  struct Breakpoint {
    UnicornSpace* space;
    uc_hook hook = 0;
    int users = 0;
  };
  std::map<uint32_t, std::unique_ptr<Breakpoint>> breakpoints_;
  std::set<uint32_t> exec_pages_;
  // The engine's x87 and SSE state is fpu_cache_ while fpu_cached_ (and
  // the fix-up ran nothing since): CR0.TS is set, so the guest has not
  // touched it.
  FpuState fpu_cache_;
  bool fpu_cached_ = false;
  uint64_t x87_seen_ = 0;
  bool ts_armed_ = false;
  uint64_t cr0_ = 0;  // CR0 without TS, as the space was made
  // Whether Unicorn reported a translation yet (see kUnreportedBlockBytes).
  bool edges_reported_ = false;
  void charge_unreported() {
    if (!edges_reported_) translated_bytes_ += 2 * kUnreportedBlockBytes;
  }
  // Pages the guest may both write and run (see rewritable_flush_mark).
  std::set<uint32_t> rewritable_pages_;
  void note_rights(uint32_t va, uint32_t len, uint32_t perms);
  bool rewritable(uint32_t va, uint32_t size) const;
};

// ---------------------------------------------------------------- the space

void UnicornSpace::enter_user_mode() {
  // Flat 4 GiB code and data segments of privilege level 3, and the ring 0
  // stack segment the IRET below pops its frame from. Each descriptor has
  // its accessed bit set: the processor would write it into the read-only
  // table otherwise.
  static const uint64_t gdt[16] = {0, 0, 0, 0, 0, 0,
                                   descriptor(0, 0xFFFFF, 0x93, 0xC),   // 0x30: ring 0 data
                                   descriptor(0, 0xFFFFF, 0xFB, 0xC),   // 0x38: user code
                                   descriptor(0, 0xFFFFF, 0xF3, 0xC)};  // 0x40: user data
  static_assert(kCodeSelector == 0x38 && kDataSelector == 0x40 && kSwitchStackSelector == 0x30);
  check(uc_mem_map(uc_, kEnginePage, kPageSize, UC_PROT_READ | UC_PROT_EXEC), "the engine's page");
  check(uc_mem_write(uc_, kGdtAddress, gdt, sizeof gdt), "GDT contents");
  uc_x86_mmr gdtr = {};
  gdtr.base = kGdtAddress;
  gdtr.limit = sizeof gdt - 1;
  check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
  // The processor's privilege level is that of its stack segment, which
  // only a ring 0 IRET (or the like) changes: Unicorn loads a register
  // written from outside as an instruction would, and SS only at its own
  // level. So one IRET to user code, run here on a frame in this page.
  // The IRET returns to the byte after itself, where the run ends (an end
  // address, not an instruction count: a count would leave Unicorn a hook
  // to remove, and its translated code to drop, at the next run).
  const uint8_t iret = 0xCF;
  const uint32_t frame[5] = {kIretAt + 1, kUserCodeSelector, 0x202, kIretFrameAt, kUserStackSelector};
  check(uc_mem_write(uc_, kIretAt, &iret, 1), "the switch to user mode");
  check(uc_mem_write(uc_, kIretFrameAt, frame, sizeof frame), "the switch to user mode");
  uint32_t ss = kSwitchStackSelector, esp = kIretFrameAt;
  check(uc_reg_write(uc_, UC_X86_REG_SS, &ss), "the ring 0 stack segment");
  check(uc_reg_write(uc_, UC_X86_REG_ESP, &esp), "the ring 0 stack");
  check(uc_emu_start(uc_, kIretAt, kIretAt + 1, 0, 0), "the switch to user mode");
  uint32_t cs = 0, now_ss = 0;
  check(uc_reg_read(uc_, UC_X86_REG_CS, &cs), "CS");
  check(uc_reg_read(uc_, UC_X86_REG_SS, &now_ss), "SS");
  if ((cs & 0xFFFF) != kUserCodeSelector || (now_ss & 0xFFFF) != kUserStackSelector)
    throw CpuError("CPU engine: the processor did not enter user mode");
  // The page is the engine's: user code may read its descriptors (as it may
  // with SGDT anyway) but neither run nor change anything there.
  check(uc_mem_protect(uc_, kEnginePage, kPageSize, UC_PROT_READ), "the engine's page");
  for (int r : kSegIds) {
    if (r == UC_X86_REG_CS || r == UC_X86_REG_SS) continue;
    uint32_t v = kDataSelector;
    check(uc_reg_write(uc_, r, &v), "segment register");
  }
  check(uc_reg_read(uc_, UC_X86_REG_CR0, &cr0_), "CR0");
  cr0_ &= ~kCr0Ts;
}

UnicornSpace::UnicornSpace(size_t translation_buffer) : fiber_(&UnicornSpace::fiber_main, this) {
  flush_at_ = flush_mark(translation_buffer);
  rewritable_flush_at_ = rewritable_flush_mark(translation_buffer);
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "cannot create an engine");
  try {
    check(uc_ctl_set_tcg_buffer_size(uc_, static_cast<uint32_t>(translation_buffer)), "translation buffer size");
    set_up_engine(uc_);
    enter_user_mode();
    // Exits instead of uc_emu_start's end address, and none of them: with
    // an end address of 0 a jump to address 0 would end the run quietly
    // instead of faulting.
    check(uc_ctl_exits_enable(uc_), "exit list");
    uint64_t none = 0;
    check(uc_ctl_set_exits(uc_, &none, 0), "empty exit list");
    // The edge hook counts translations and the block hook stops the run
    // for a flush (see flush_mark); the block hook also counts the budget. It
    // is there for every run, since translated code calls it or not as it
    // was made.
    check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block),
                      static_cast<BlockWatch*>(this), 1, 0),
          "block hook");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&on_edge), this, 1, 0),
          "translation hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this, 1, 0),
          "memory fault hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_in), this, 1, 0, UC_X86_INS_IN), "IN hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_out), this, 1, 0, UC_X86_INS_OUT),
          "OUT hook");
    x87_ = std::make_unique<X87Fixup>(uc_);
  } catch (...) {
    uc_close(uc_);
    throw;
  }
}

UnicornSpace::~UnicornSpace() {
  if (inside_) settle(true);
  if (g_suspended == this) g_suspended = nullptr;
  loaded_ = nullptr;
  x87_.reset();
  breakpoints_.clear();
  // Closing an engine frees its translation tables and hash table and
  // rebuilds its memory map once for each region it drops: at the end of
  // the host process the exit does all of that at once, and takes the
  // emulator's stack too.
  if (g_left_to_exit.load(std::memory_order_relaxed))
    fiber_.leave_stack_to_exit();
  else
    uc_close(uc_);
}

bool UnicornSpace::any_exec(uint32_t va, uint32_t len) const {
  if (len == 0) return false;
  auto it = exec_pages_.lower_bound(va & ~(kPageSize - 1));
  return it != exec_pages_.end() && *it < uint64_t(va) + len;
}

void UnicornSpace::drop_code(uint32_t va, uint32_t len) {
  x87_->remove_sites(va, static_cast<uint32_t>(std::min<uint64_t>(uint64_t(va) + len, 0xFFFFFFFFu)));
  remove_translations(va, len);
}

void UnicornSpace::remove_translations(uint32_t va, uint32_t len) {
  const uint64_t end = uint64_t{va} + len;
  for (auto it = exec_pages_.lower_bound(va & ~(kPageSize - 1)); it != exec_pages_.end() && *it < end; ++it) {
    const uint64_t from = std::max<uint64_t>(*it, va), to = std::min<uint64_t>(uint64_t{*it} + kPageSize, end);
    check(uc_ctl_remove_cache(uc_, from, to), "drop translated code");
  }
}

void UnicornSpace::note_rights(uint32_t va, uint32_t len, uint32_t perms) {
  uint64_t end = uint64_t(va) + len;
  rewritable_pages_.erase(rewritable_pages_.lower_bound(va),
                          rewritable_pages_.lower_bound(static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu))));
  if ((perms & kWrite) && (perms & kExec))
    for (uint64_t a = va; a < end; a += kPageSize) rewritable_pages_.insert(static_cast<uint32_t>(a));
}

bool UnicornSpace::rewritable(uint32_t va, uint32_t size) const {
  if (rewritable_pages_.empty()) return false;
  uint32_t last = size ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t(va) + size - 1, 0xFFFFFFFFu)) : va;
  return rewritable_pages_.count(va & ~(kPageSize - 1)) || rewritable_pages_.count(last & ~(kPageSize - 1));
}

void UnicornSpace::scan_x87(uint32_t va, const uint8_t* bytes, uint32_t len, bool remembered) {
  // Each of the ten instructions has a D9 byte: memory without one (fresh
  // pages, data) needs no disassembly, nor do the zeros that fill a
  // section's last page. Fresh mappings are megabytes of zeros: those go a
  // page at a time, with memcmp rather than a loop over every byte.
  static constexpr uint8_t kZeroPage[kPageSize] = {};
  while (len >= kPageSize && std::memcmp(bytes + len - kPageSize, kZeroPage, kPageSize) == 0) len -= kPageSize;
  while (len && bytes[len - 1] == 0) --len;
  std::span<const uint8_t> code(bytes, len);
  if (!may_hold_x87_sites(code)) return;
  // Sections being mapped or made executable are mostly module images,
  // the same in every process: their sites come from the cache. Code the
  // kernel wrote on a guest's behalf is scanned afresh each time.
  x87_->add_sites(remembered ? X87SiteCache::shared().sites(code, va) : find_x87_sites(code, va));
}

void UnicornSpace::map(uint32_t va, const HostPages& pages, uint32_t offset, uint32_t len, uint32_t perms) {
  if (uint64_t(offset) + len > pages.size()) throw CpuError("CPU engine: a mapping runs past its host pages");
  settle_if_in_block();
  check(uc_mem_map_ptr(uc_, va, len, uc_perms(perms), pages.data() + offset), "map guest memory");
  note_rights(va, len, perms);
  if (perms & kExec) {
    for (uint64_t a = va; a < uint64_t(va) + len; a += kPageSize) exec_pages_.insert(static_cast<uint32_t>(a));
    scan_x87(va, pages.data() + offset, len, true);
  }
}

void UnicornSpace::unmap(uint32_t va, uint32_t len) {
  settle_if_in_block();
  if (any_exec(va, len)) {
    drop_code(va, len);
    exec_pages_.erase(exec_pages_.lower_bound(va), exec_pages_.lower_bound(static_cast<uint32_t>(
                                                      std::min<uint64_t>(uint64_t(va) + len, 0xFFFFFFFFu))));
  }
  check(uc_mem_unmap(uc_, va, len), "unmap guest memory");
  note_rights(va, len, kNone);
}

void UnicornSpace::protect(uint32_t va, uint32_t len, uint32_t perms) {
  settle_if_in_block();
  check(uc_mem_protect(uc_, va, len, uc_perms(perms)), "protect guest memory");
  note_rights(va, len, perms);
  // Translated code of pages that were executable goes: they lost the
  // right, or keep it with new x87 sites found below.
  if (any_exec(va, len)) {
    drop_code(va, len);
    exec_pages_.erase(exec_pages_.lower_bound(va), exec_pages_.lower_bound(static_cast<uint32_t>(
                                                      std::min<uint64_t>(uint64_t(va) + len, 0xFFFFFFFFu))));
  }
  if (perms & kExec) {
    for (uint64_t a = va; a < uint64_t(va) + len; a += kPageSize) exec_pages_.insert(static_cast<uint32_t>(a));
    std::vector<uint8_t> bytes(len);
    check(uc_mem_read(uc_, va, bytes.data(), len), "read code to scan");
    scan_x87(va, bytes.data(), len, true);
  }
}

void UnicornSpace::code_written(uint32_t va, uint32_t len) {
  if (!any_exec(va, len)) return;
  settle_if_in_block();
  drop_code(va, len);
  std::vector<uint8_t> bytes(len);
  check(uc_mem_read(uc_, va, bytes.data(), len), "read code to scan");
  scan_x87(va, bytes.data(), len, false);
}

bool UnicornSpace::fpu_known() {
  // Only the engine changes TS (user code cannot), so while the cache is
  // kept the guest's x87 and SSE instructions have all met it, except the
  // fix-up's, which run on the host's unit.
  return fpu_cached_ && x87_->executed() == x87_seen_;
}

void UnicornSpace::arm_ts(bool on) {
  if (on == ts_armed_) return;
  uint64_t v = on ? cr0_ | kCr0Ts : cr0_ & ~kCr0Ts;
  check(uc_reg_write(uc_, UC_X86_REG_CR0, &v), "CR0");
  ts_armed_ = on;
}

Regs UnicornSpace::read_regs() {
  uint32_t v[10] = {};
  void* p[10];
  for (int i = 0; i < 10; ++i) p[i] = &v[i];
  check(uc_reg_read_batch(uc_, kGprIds, p, 10), "read registers");
  uint32_t s[6] = {};
  void* sp[6];
  for (int i = 0; i < 6; ++i) sp[i] = &s[i];
  check(uc_reg_read_batch(uc_, kSegIds, sp, 6), "read segment registers");
  Regs r;
  r.eax = v[0], r.ebx = v[1], r.ecx = v[2], r.edx = v[3], r.esi = v[4], r.edi = v[5], r.ebp = v[6], r.esp = v[7];
  r.eip = block_hook_at_ ? *block_hook_at_ : v[8], r.eflags = v[9];
  r.cs = static_cast<uint16_t>(s[0]), r.ds = static_cast<uint16_t>(s[1]), r.es = static_cast<uint16_t>(s[2]);
  r.fs = static_cast<uint16_t>(s[3]), r.gs = static_cast<uint16_t>(s[4]), r.ss = static_cast<uint16_t>(s[5]);
  return r;
}

void UnicornSpace::write_regs(const Regs& r) {
  // Whatever a state says, user code gets no I/O privilege and no
  // virtual-8086 mode.
  uint32_t eflags = r.eflags & ~(kEflagsIopl | kEflagsVm);
  uint32_t v[10] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, eflags};
  int ids[10];
  std::copy(std::begin(kGprIds), std::end(kGprIds), ids);
  int n = 10;
  // An unchanged EIP is not written: a write of EIP inside a hook makes
  // Unicorn start the block there again, and the budget count it twice.
  if (r.eip == eip()) {
    ids[8] = ids[9];
    v[8] = v[9];
    n = 9;
  } else {
    block_hook_at_.reset();
  }
  void* p[10];
  for (int i = 0; i < n; ++i) p[i] = &v[i];
  check(uc_reg_write_batch(uc_, ids, p, n), "write registers");
  // A segment register write loads a descriptor, checked as the processor
  // checks a load in user mode: only the ones that change.
  uint32_t now[6] = {};
  void* np[6];
  for (int i = 0; i < 6; ++i) np[i] = &now[i];
  check(uc_reg_read_batch(uc_, kSegIds, np, 6), "read segment registers");
  uint32_t want[6] = {r.cs, r.ds, r.es, r.fs, r.gs, r.ss};
  for (int i = 0; i < 6; ++i)
    if ((now[i] & 0xFFFF) != want[i]) check(uc_reg_write(uc_, kSegIds[i], &want[i]), "write a segment register");
}

ThreadState UnicornSpace::read_state() {
  ThreadState s;
  s.regs = read_regs();
  if (!fpu_known()) {
    fpu_cache_ = read_fpu(uc_);
    fpu_cached_ = true;
    x87_seen_ = x87_->executed();
    arm_ts(true);
  }
  s.fpu = fpu_cache_;
  return s;
}

void UnicornSpace::write_state(const ThreadState& s) {
  write_regs(s.regs);
  if (fpu_known() && fpu_cache_ == s.fpu) return;
  write_fpu(uc_, s.fpu);
  fpu_cache_ = s.fpu;
  fpu_cached_ = true;
  x87_seen_ = x87_->executed();
  arm_ts(true);
}

void UnicornSpace::unload() {
  if (!loaded_) return;
  if (inside_) settle();
  loaded_->saved_ = read_state();
  loaded_ = nullptr;
}

void UnicornSpace::load(UnicornVcpu& v) {
  if (loaded_ == &v) return;
  unload();
  write_state(v.saved_);
  loaded_ = &v;
}

void UnicornSpace::enter(UnicornVcpu& v) {
  refuse_if_serving();
  if (g_suspended && g_suspended != this) g_suspended->settle();
  if (inside_ && loaded_ != &v) settle();
  load(v);
}

void UnicornSpace::fiber_main(void* self) {
  auto* s = static_cast<UnicornSpace*>(self);
  for (;;) {
    s->emulate();
    s->fiber_.yield();
  }
}

void UnicornSpace::emulate() {
  uc_err err = UC_ERR_OK;
  bool restarted = false;
  for (;;) {
    if (flush_due_ || translated_bytes_ >= flush_at_) {
      uc_err f = uc_ctl_flush_tb(uc_);
      if (f != UC_ERR_OK && !error_)
        error_ = std::make_exception_ptr(CpuError(std::string("CPU engine: drop translated code: ") + uc_strerror(f)));
      translated_bytes_ = 0;
      flush_due_ = false;
    }
    fault_.reset();
    x87_->hold(false);
    first_block_ = true;
    charge_unreported();
    inside_ = true;
    stop_at_block_ = false;
    err = uc_emu_start(uc_, start_eip_, 0, 0, count_);
    inside_ = false;
    suspended_ = false;
    in_block_ = false;
    if (stop_at_block_ && err == UC_ERR_OK && !fault_ && !error_) {
      uc_err w = uc_reg_write(uc_, UC_X86_REG_EIP, &block_stop_at_);
      if (w != UC_ERR_OK)
        error_ = std::make_exception_ptr(CpuError(std::string("CPU engine: put EIP at a stopped block: ") + uc_strerror(w)));
    }
    if ((fault_ || fetch_fault_ahead_) && run_up_to_fetch_fault(err)) continue;
    if (err != UC_ERR_OK || fault_ || error_ || stopping_ || count_) break;
    if (loaded_ && loaded_->kicked_.load()) break;
    // Stopped for the flush, or by Unicorn itself, which ends a run when a
    // mapping loses its execute right under a suspended hook (once for the
    // change): on from where it stopped, the block there already counted.
    if (!flush_due_) {
      if (restarted) break;
      restarted = true;
    }
    uint32_t at = 0;
    if (uc_reg_read(uc_, UC_X86_REG_EIP, &at) != UC_ERR_OK) break;
    // A stop for the flush lands at the block whose hook ran last, before
    // that block runs; a run that ended anywhere else ended for a reason of
    // its own, whatever byte precedes it.
    if (flush_due_ && at != last_block_) break;
    start_eip_ = at;
    if (loaded_ && !loaded_->touched_) loaded_->uncounted_at_ = at;
  }
  try {
    x87_->rethrow_if_failed();
  } catch (...) {
    if (!error_) error_ = std::current_exception();
  }
  UnicornVcpu* v = loaded_;
  Exit e;
  try {
    e.eip = eip();
  } catch (...) {
    if (!error_) error_ = std::current_exception();
  }
  if (fault_ || err != UC_ERR_OK) {
    e.kind = ExitKind::Fault;
    if (fault_) {
      e.fault = *fault_;
      try {
        find_fault_site(e.fault);
        // An INT n the kernel refuses faults at the INT, where Unicorn has
        // gone past it: the vcpu stands where the fault says.
        if (e.fault.eip != e.eip) check(uc_reg_write(uc_, UC_X86_REG_EIP, &e.fault.eip), "EIP at a fault");
        e.eip = e.fault.eip;
      } catch (...) {
        if (!error_) error_ = std::current_exception();
      }
    } else {
      e.fault.eip = e.eip;
      switch (err) {
        case UC_ERR_INSN_INVALID: e.fault.kind = FaultKind::InvalidInstruction; break;
        case UC_ERR_READ_UNMAPPED: e.fault.kind = FaultKind::UnmappedRead; break;
        case UC_ERR_WRITE_UNMAPPED: e.fault.kind = FaultKind::UnmappedWrite; break;
        case UC_ERR_FETCH_UNMAPPED: e.fault.kind = FaultKind::UnmappedFetch; break;
        case UC_ERR_READ_PROT: e.fault.kind = FaultKind::ProtectedRead; break;
        case UC_ERR_WRITE_PROT: e.fault.kind = FaultKind::ProtectedWrite; break;
        case UC_ERR_FETCH_PROT: e.fault.kind = FaultKind::ProtectedFetch; break;
        default: e.fault.kind = FaultKind::Other; break;
      }
      e.fault.detail = e.fault.kind == FaultKind::Other ? uc_strerror(err) : describe(e.fault.kind);
    }
  } else if (stopping_) {
    return;  // settled: nothing of the guest's ended the run
  } else if (v && v->kicked_.exchange(false)) {
    e.kind = ExitKind::Kicked;
  } else if (count_) {
    e.kind = ExitKind::Step;
  } else {
    e.kind = ExitKind::Kicked;
  }
  if (stopping_) {
    if (!abandoning_ && v && e.kind == ExitKind::Fault) v->pending_ = e;
    return;
  }
  exit_ = e;
}

void UnicornSpace::suspend(const Exit& e, bool in_block) {
  exit_ = e;
  suspended_ = true;
  in_block_ = in_block;
  fiber_.yield();
  suspended_ = false;
  in_block_ = false;
  if (stopping_) (void)uc_emu_stop(uc_);
}

Exit UnicornSpace::go(UnicornVcpu& v, uint64_t count) {
  if (!inside_) {
    start_eip_ = eip();
    count_ = count;
  }
  v.touched_ = false;
  fiber_.resume();
  g_suspended = suspended_ ? this : nullptr;
  if (error_) {
    std::exception_ptr e = std::exchange(error_, nullptr);
    if (inside_) settle(true);
    std::rethrow_exception(e);
  }
  Exit e = exit_;
  e.spent = v.spent_;
  return e;
}

void UnicornSpace::settle(bool abandon) {
  if (!inside_) return;
  refuse_if_serving();
  UnicornVcpu* v = loaded_;
  bool was_in_block = in_block_;
  bool touched = v && v->touched_;
  stopping_ = true;
  abandoning_ = abandon;
  (void)uc_emu_stop(uc_);
  fiber_.resume();
  stopping_ = false;
  abandoning_ = false;
  if (g_suspended == this) g_suspended = nullptr;
  if (v && !abandon && was_in_block && !touched) {
    try {
      v->uncounted_at_ = eip();
    } catch (...) {
    }
  }
}

void UnicornSpace::set_breakpoint_hook(uint32_t va, bool on) {
  auto it = breakpoints_.find(va);
  if (on) {
    if (it != breakpoints_.end()) {
      ++it->second->users;
      return;
    }
    settle_if_in_block();
    auto bp = std::make_unique<Breakpoint>(Breakpoint{this, 0, 1});
    check(uc_hook_add(uc_, &bp->hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_breakpoint), bp.get(), va, va),
          "breakpoint hook");
    breakpoints_.emplace(va, std::move(bp));
  } else {
    if (it == breakpoints_.end() || --it->second->users > 0) return;
    settle_if_in_block();
    check(uc_hook_del(uc_, it->second->hook), "remove a breakpoint hook");
    breakpoints_.erase(it);
  }
  // Code translated before the change must see it.
  check(uc_ctl_remove_cache(uc_, uint64_t{va}, uint64_t{va} + 1), "drop translated code at a breakpoint");
}

void UnicornSpace::count_watchpoint(bool on) {
  size_t before = watchpoints_;
  watchpoints_ = on ? watchpoints_ + 1 : watchpoints_ - 1;
  if ((before == 0) == (watchpoints_ == 0)) return;
  settle_if_in_block();
  if (watchpoints_) {
    check(uc_hook_add(uc_, &memory_hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&on_memory), this, 1, 0),
          "watchpoint hook");
  } else {
    check(uc_hook_del(uc_, memory_hook_), "remove the watchpoint hook");
    memory_hook_ = 0;
  }
  // Code translated before the change has its memory accesses made
  // without (or with) the hook.
  check(uc_ctl_flush_tb(uc_), "drop translated code for a watchpoint");
  translated_bytes_ = 0;
}

void UnicornSpace::on_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  auto* s = static_cast<UnicornSpace*>(user);
  try {
    UnicornVcpu* v = s->loaded_;
    if (s->stopping_ || s->fault_ || !v || v->watchpoints_.empty()) return;
    const bool write = type == UC_MEM_WRITE;
    const uint64_t end = address + static_cast<uint64_t>(size);
    for (const UnicornVcpu::Watchpoint& w : v->watchpoints_) {
      if (address >= uint64_t{w.va} + w.len || end <= w.va) continue;
      if (!(static_cast<int>(w.kind) & static_cast<int>(write ? Watch::Write : Watch::Read))) continue;
      // The hook comes before the access: a write's bytes are put in
      // memory now, so that whoever looks at the stop sees the new value
      // (the instruction stores the same bytes again when it runs on).
      if (write) {
        uint64_t bytes = static_cast<uint64_t>(value);
        check(uc_mem_write(uc, address, &bytes, static_cast<size_t>(size)), "write a watched value");
      }
      Exit e;
      e.kind = ExitKind::Watchpoint;
      e.eip = s->eip();
      e.watched = static_cast<uint32_t>(std::max<uint64_t>(address, w.va));
      e.watch = w.kind;
      s->suspend(e, true);
      return;
    }
  } catch (...) {
    s->hook_failed();
  }
}

std::optional<uint32_t> UnicornSpace::port_hook_site() {
  const unsigned nth = ++port_accesses_;
  // A block spans at most two pages.
  std::vector<uint8_t> code = code_at(last_block_, 2 * kPageSize - (last_block_ & (kPageSize - 1)));
  return port_site(code, last_block_, nth);
}

void UnicornSpace::hook_failed() noexcept {
  if (!error_) error_ = std::current_exception();
  (void)uc_emu_stop(uc_);
}

std::vector<uint8_t> UnicornSpace::code_at(uint32_t va, uint32_t len) {
  // As much of it as is mapped (an instruction may end at a page's end).
  std::vector<uint8_t> bytes(len);
  if (uc_mem_read(uc_, va, bytes.data(), len) == UC_ERR_OK) return bytes;
  uint32_t n = 0;
  while (n < len && uc_mem_read(uc_, uint64_t{va} + n, bytes.data() + n, 1) == UC_ERR_OK) ++n;
  bytes.resize(n);
  return bytes;
}

bool UnicornSpace::int_before(uint32_t eip, uint32_t vector) {
  if (eip < 2) return false;
  std::vector<uint8_t> b = code_at(eip - 2, 2);
  return b.size() == 2 && b[0] == 0xCD && b[1] == vector;
}

std::optional<Fault> UnicornSpace::interrupt_fault(uint32_t intno, uint32_t eip) {
  // The processor's exceptions leave EIP at the faulting instruction, an
  // INT n past it: an INT n is told by its bytes before EIP. Only the two
  // gates are open to user code.
  if (intno >= 32) {
    if (is_gate(intno)) return std::nullopt;
    return software_interrupt_fault(intno, eip - 2);
  }
  if (intno == kGeneralProtection) {
    std::vector<uint8_t> here = code_at(eip, kMaxInstruction);
    if (is_privileged(here) || !int_before(eip, intno)) return protection_fault(here, eip);
  }
  if (int_before(eip, intno)) return software_interrupt_fault(intno, eip - 2);
  return vector_fault(intno, eip);
}

// The kernel serves a gate inside the interrupt hook (g_serving).
struct Serving {
  Serving() { g_serving = true; }
  ~Serving() { g_serving = false; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
};

void UnicornSpace::on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
  auto* s = static_cast<UnicornSpace*>(user);
  s->charge_unreported();  // the emulator is entered again after it
  // Offered to the kernel here first: a call it answers at once costs no
  // stack switch and no exit.
  if (UnicornVcpu* v = s->loaded_;
      is_gate(intno) && v && v->gate_server_ && !g_serving && !s->fault_ && !s->stopping_) {
    s->offer_gate(uc, *v, intno);
    return;
  }
  s->interrupt_rare(uc, intno);
}

void UnicornSpace::offer_gate(uc_engine* uc, UnicornVcpu& v, uint32_t intno) noexcept {
  try {
    // Each register read is a jump through Unicorn's register switch: the
    // two the call is read from, and EIP only for an exit (the kernel names
    // an at-once call's caller from its stack).
    uint32_t r[2] = {};
    void* rp[2] = {&r[0], &r[1]};
    check(uc_reg_read_batch(uc, (intno == 0x50 ? kGate50Ids : kGate52Ids) + 1, rp, 2),
          "read the registers at a gate");
    Exit e;
    e.kind = ExitKind::Gate;
    e.vector = intno;
    e.gate.eax = r[0];
    if (intno == 0x50) e.gate.esp = r[1];
    else e.gate.ebx = r[1];
    GateServer::Answer a;
    {
      Serving serving;
      a = v.gate_server_->serve_in_run(v, e);
    }
    if (a == GateServer::Answer::Served) return;
    if (a == GateServer::Answer::ServedThenExit) e.kind = ExitKind::Served;
    e.eip = eip();
    suspend(e, false);
  } catch (...) {
    hook_failed();
  }
}

void UnicornSpace::interrupt_rare(uc_engine* uc, uint32_t intno) noexcept {
  UnicornSpace* s = this;
  try {
    if (s->fault_) {
      (void)uc_emu_stop(uc);  // a store of the block faulted already (see on_invalid)
      return;
    }
    if (intno == kDeviceNotAvailable && s->ts_armed_ && may_use_fpu(s->code_at(s->eip(), kMaxInstruction))) {
      // The guest's first x87 or SSE instruction since the state was put
      // on or read: from now on the engine's copy is the only one.
      s->arm_ts(false);
      s->fpu_cached_ = false;
      return;  // the instruction runs again, without TS
    }
    // Each register read is a jump through Unicorn's register switch: EIP
    // alone unless the vector is a gate.
    uint32_t r[3] = {};
    void* rp[3] = {&r[0], &r[1], &r[2]};
    check(uc_reg_read_batch(uc, intno == 0x50 ? kGate50Ids : kGate52Ids, rp, is_gate(intno) ? 3 : 1),
          "read the registers at an interrupt");
    const uint32_t eip = s->block_hook_at_ ? *s->block_hook_at_ : r[0];
    if (std::optional<Fault> f = s->interrupt_fault(intno, eip)) {
      s->fault_ = *f;
      (void)uc_emu_stop(uc);
      return;
    }
    Exit e;
    e.kind = ExitKind::Gate;
    e.eip = eip;
    e.vector = intno;
    e.gate.eax = r[1];
    if (intno == 0x50) e.gate.esp = r[2];
    else e.gate.ebx = r[2];
    if (s->stopping_) {
      if (!s->abandoning_ && s->loaded_) s->loaded_->pending_ = e;
      (void)uc_emu_stop(uc);
      return;
    }
    s->suspend(e, false);
  } catch (...) {
    s->hook_failed();
  }
}

void UnicornSpace::find_fault_site(Fault& f) {
  const bool read = f.kind == FaultKind::UnmappedRead || f.kind == FaultKind::ProtectedRead;
  const bool write = f.kind == FaultKind::UnmappedWrite || f.kind == FaultKind::ProtectedWrite;
  if (!read && !write) return;
  // The block hook ran last for the faulting block. A block spans two pages
  // at most; Unicorn says how long this one is.
  const uint32_t block = last_block_;
  uint32_t len = 2 * kPageSize;
  uc_tb tb{};
  if (uc_ctl_request_cache(uc_, uint64_t{block}, &tb) == UC_ERR_OK && tb.size) len = tb.size;
  Regs r = read_regs();
  std::optional<FaultSite> at = faulting_instruction(uc_, code_at(block, len), block, r, f.address, write);
  f.eip = at ? at->eip : block;
  check(uc_reg_write(uc_, UC_X86_REG_EIP, &f.eip), "EIP at a fault");
  if (at && at->eflags) {
    constexpr uint32_t kArithmetic = 0x8D5;  // CF, PF, AF, ZF, SF, OF
    uint32_t eflags = (r.eflags & ~kArithmetic) | (*at->eflags & kArithmetic);
    check(uc_reg_write(uc_, UC_X86_REG_EFLAGS, &eflags), "EFLAGS at a fault");
  }
}

bool UnicornSpace::run_up_to_fetch_fault(uc_err err) noexcept {
  // On the emulation's fiber: a failure is kept for the run to throw.
  try {
    if (std::optional<Fault> f = std::exchange(fetch_fault_ahead_, std::nullopt)) {
      uint64_t none = 0;
      check(uc_ctl_set_exits(uc_, &none, 0), "empty exit list");
      // The block translated up to the exit would stop any later run there.
      remove_translations(fetch_fault_from_, f->eip + 1 - fetch_fault_from_);
      uint32_t at = 0;
      if (err == UC_ERR_OK && !fault_ && !error_ && !stopping_ && uc_reg_read(uc_, UC_X86_REG_EIP, &at) == UC_ERR_OK &&
          at == f->eip)
        fault_ = *f;
      return false;
    }
    const bool fetch = fault_->kind == FaultKind::UnmappedFetch || fault_->kind == FaultKind::ProtectedFetch;
    if (!fetch || error_ || stopping_) return false;
    const uint32_t start = eip(), address = fault_->address;
    if (address == start || address - start > 2 * kPageSize) return false;
    std::optional<uint32_t> at = instruction_reaching(code_at(start, address - start), start, address);
    if (!at) return false;
    fault_->eip = *at;
    if (*at == start) return false;  // the block's first instruction reaches into the page
    uint64_t stop = *at;
    check(uc_ctl_set_exits(uc_, &stop, 1), "exit at a fetch fault");
    fetch_fault_ahead_ = std::exchange(fault_, std::nullopt);
    fetch_fault_from_ = start;
    start_eip_ = start;
    return true;
  } catch (...) {
    if (!error_) error_ = std::current_exception();
    return false;
  }
}

bool UnicornSpace::on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
  auto* s = static_cast<UnicornSpace*>(user);
  try {
    Fault f;
    switch (type) {
      case UC_MEM_READ_UNMAPPED: f.kind = FaultKind::UnmappedRead; break;
      case UC_MEM_WRITE_UNMAPPED: f.kind = FaultKind::UnmappedWrite; break;
      case UC_MEM_FETCH_UNMAPPED: f.kind = FaultKind::UnmappedFetch; break;
      case UC_MEM_READ_PROT: f.kind = FaultKind::ProtectedRead; break;
      case UC_MEM_WRITE_PROT: f.kind = FaultKind::ProtectedWrite; break;
      case UC_MEM_FETCH_PROT: f.kind = FaultKind::ProtectedFetch; break;
      default: f.kind = FaultKind::Other; break;
    }
    f.address = static_cast<uint32_t>(address);
    const bool fetch = f.kind == FaultKind::UnmappedFetch || f.kind == FaultKind::ProtectedFetch;
    if (fetch) s->translated_bytes_ += kHostBytesPerBlock;  // an abandoned translation (see flush_mark)
    f.eip = fetch ? f.address : s->eip();
    f.detail = describe(f.kind);
    if (!s->fault_) s->fault_ = f;
    // A store made by an instruction's helper (fnstenv, fnsave, fxsave, fstp
    // of 80 bits) does not stop Unicorn when it faults: the block runs on.
    // The first fault ends the run: the hooks of what follows serve no gate,
    // port, breakpoint or budget and run no x87 site.
    s->x87_->hold(true);
  } catch (...) {
    s->hook_failed();
  }
  return false;
}

// The usual path carries no fuzzing coverage: a tree that builds the fuzz
// targets (the test command's sanitizer tree does) makes every compare of
// the engine a call, and these compares say nothing about the guest.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
void UnicornSpace::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  auto* w = static_cast<BlockWatch*>(user);
  const auto at = static_cast<uint32_t>(address);
  w->last_block_ = at;
  w->port_accesses_ = 0;
  // Any stop asked for before did not end the run here (the kernel moved
  // EIP meanwhile, which restarts the emulation).
  w->stop_at_block_ = false;
  BlockCount* c = w->loaded_;
  if (w->stopping_ || w->fault_ || w->translated_bytes_ >= w->flush_at_ || !c || w->first_block_ ||
      c->kicked_.load(std::memory_order_relaxed)) {
    static_cast<UnicornSpace*>(w)->block_rare(uc, at, size);
    return;
  }
  if (c->budget_ == kNoBudget || ++c->spent_ < c->budget_) return;
  static_cast<UnicornSpace*>(w)->budget_ended(at);
}

void UnicornSpace::block_rare(uc_engine* uc, uint32_t address, uint32_t size) noexcept {
  try {
    if (stopping_ || fault_) {
      stop_at_block(address);
      (void)uc_emu_stop(uc);
      return;
    }
    if (translated_bytes_ >= flush_at_ && !flush_due_ &&
        (translated_bytes_ >= rewritable_flush_at_ || !rewritable(address, size))) {
      flush_due_ = true;
      stop_at_block(address);
      (void)uc_emu_stop(uc);
    }
    UnicornVcpu* v = loaded_;
    if (!v) return;
    if (v->kicked_.load(std::memory_order_relaxed)) {
      stop_at_block(address);
      (void)uc_emu_stop(uc);
      return;
    }
    if (first_block_) {
      first_block_ = false;
      std::optional<uint32_t> skip = std::exchange(v->uncounted_at_, std::nullopt);
      if (skip && *skip == address) return;
    }
    if (v->budget_ == kNoBudget || ++v->spent_ < v->budget_) return;
  } catch (...) {
    hook_failed();
    return;
  }
  budget_ended(address);
}

void UnicornSpace::budget_ended(uint32_t address) noexcept {
  try {
    Exit e;
    e.kind = ExitKind::Budget;
    e.eip = address;
    block_hook_at_ = e.eip;
    suspend(e, true);
    // Settled, the run stops before this block, unless the kernel moved EIP
    // (then neither this stop nor one for a flush lands here).
    if (!block_hook_at_) stop_at_block_ = false;
    else if (stopping_) stop_at_block(e.eip);
    block_hook_at_.reset();
  } catch (...) {
    hook_failed();
  }
}

void UnicornSpace::on_edge(uc_engine*, uc_tb* cur, uc_tb*, void* user) {
  // Arithmetic only (see flush_mark): no call into Unicorn from here.
  auto* s = static_cast<UnicornSpace*>(user);
  s->edges_reported_ = true;
  s->translated_bytes_ += kHostBytesPerBlock + kHostBytesPerGuestByte * cur->size;
}

void UnicornSpace::on_breakpoint(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  auto* bp = static_cast<Breakpoint*>(user);
  UnicornSpace* s = bp->space;
  try {
    if (s->stopping_ || s->fault_) {
      (void)uc_emu_stop(uc);
      return;
    }
    UnicornVcpu* v = s->loaded_;
    if (!v || !v->breakpoints_.contains(static_cast<uint32_t>(address))) return;
    Exit e;
    e.kind = ExitKind::Breakpoint;
    e.eip = static_cast<uint32_t>(address);
    s->suspend(e, true);
  } catch (...) {
    s->hook_failed();
  }
}

uint32_t UnicornSpace::on_in(uc_engine* uc, uint32_t port, int size, void* user) {
  auto* s = static_cast<UnicornSpace*>(user);
  try {
    if (s->stopping_ || s->fault_ || !s->loaded_) {
      (void)uc_emu_stop(uc);
      return 0xFFFFFFFF;
    }
    UnicornVcpu* v = s->loaded_;
    v->port_in_ = 0xFFFFFFFF;
    std::optional<uint32_t> site = s->port_hook_site();
    Exit e;
    e.kind = ExitKind::PortIo;
    e.eip = site ? *site : s->eip();
    e.io.port = static_cast<uint16_t>(port);
    e.io.size = static_cast<uint8_t>(size);
    s->suspend(e, true);
    return v->port_in_;
  } catch (...) {
    s->hook_failed();
    return 0xFFFFFFFF;
  }
}

void UnicornSpace::on_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user) {
  auto* s = static_cast<UnicornSpace*>(user);
  try {
    if (s->stopping_ || s->fault_ || !s->loaded_) {
      (void)uc_emu_stop(uc);
      return;
    }
    std::optional<uint32_t> site = s->port_hook_site();
    Exit e;
    e.kind = ExitKind::PortIo;
    e.eip = site ? *site : s->eip();
    e.io.port = static_cast<uint16_t>(port);
    e.io.size = static_cast<uint8_t>(size);
    e.io.write = true;
    e.io.value = value;
    s->suspend(e, true);
  } catch (...) {
    s->hook_failed();
  }
}

// ---------------------------------------------------------------- the vcpu

UnicornVcpu::~UnicornVcpu() {
  for (size_t i = 0; i < watchpoints_.size(); ++i) {
    try {
      space_.count_watchpoint(false);
    } catch (...) {
    }
  }
  for (uint32_t va : breakpoints_) {
    try {
      space_.set_breakpoint_hook(va, false);
    } catch (...) {
    }
  }
  if (space_.loaded_ == this) {
    try {
      if (space_.inside_) space_.settle(true);
    } catch (...) {
    }
    space_.loaded_ = nullptr;
  }
}

bool UnicornVcpu::loaded() const { return space_.loaded_ == this; }

void UnicornVcpu::touched() {
  touched_ = true;
  uncounted_at_.reset();
}

ThreadState UnicornVcpu::state() const { return loaded() ? space_.read_state() : saved_; }

void UnicornVcpu::set_state(const ThreadState& s) {
  touched();
  if (loaded()) space_.write_state(s);
  else saved_ = s;
}

Regs UnicornVcpu::regs() const { return loaded() ? space_.read_regs() : saved_.regs; }

void UnicornVcpu::set_regs(const Regs& r) {
  touched();
  if (loaded()) space_.write_regs(r);
  else saved_.regs = r;
}

uint32_t UnicornVcpu::reg(Reg r) const {
  if (!loaded()) return *reg_field(saved_.regs, r);
  if (r == Reg::Eip) return space_.eip();
  uint32_t v = 0;
  check(uc_reg_read(space_.uc_, uc_reg_id(r), &v), "read a register");
  return v;
}

void UnicornVcpu::set_reg(Reg r, uint32_t v) {
  if (r == Reg::Eip || r == Reg::Esp) touched();
  if (!loaded()) {
    *reg_field(saved_.regs, r) = v;
    return;
  }
  if (r == Reg::Eip) {
    if (v == space_.eip()) return;  // as in write_regs
    space_.block_hook_at_.reset();
  }
  check(uc_reg_write(space_.uc_, uc_reg_id(r), &v), "write a register");
}

Exit UnicornVcpu::run(uint64_t budget) {
  if (pending_) {
    Exit e = *std::exchange(pending_, std::nullopt);
    e.spent = 0;
    return e;
  }
  if (kicked_.load(std::memory_order_relaxed) && kicked_.exchange(false)) {
    if (loaded() && space_.inside_) space_.settle();
    Exit e;
    e.kind = ExitKind::Kicked;
    e.eip = reg(Reg::Eip);
    return e;
  }
  space_.enter(*this);
  budget_ = budget;
  spent_ = 0;
  return space_.go(*this, 0);
}

Exit UnicornVcpu::run_instructions(uint64_t count) {
  if (pending_) return *std::exchange(pending_, std::nullopt);
  if (count == 0) throw CpuError("CPU engine: a run of 0 instructions");
  space_.enter(*this);
  if (space_.inside_) space_.settle();
  // Unicorn counts instructions with a code hook it adds for a counted run,
  // and code translated before that calls no such hook: a block already
  // translated would run whole, and past the count (a loop to its end).
  // So the translated code goes first; Unicorn drops it again when the next
  // run counts nothing.
  space_.flush_due_ = true;
  budget_ = kNoBudget;
  spent_ = 0;
  return space_.go(*this, count);
}

void UnicornVcpu::kick() noexcept {
  // The block hook, which runs before every block, ends the run. A stop
  // asked of Unicorn from here would land anywhere, even while the
  // emulation waits in a hook, and with EIP left behind (see block_stop_at_).
  kicked_.store(true);
}

void UnicornVcpu::set_breakpoint(uint32_t va, bool on) {
  if (on == breakpoints_.contains(va)) return;
  if (on) breakpoints_.insert(va);
  else breakpoints_.erase(va);
  space_.set_breakpoint_hook(va, on);
}

void UnicornVcpu::set_watchpoint(uint32_t va, uint32_t len, Watch kind, bool on) {
  Watchpoint w{va, len, kind};
  auto it = std::find(watchpoints_.begin(), watchpoints_.end(), w);
  if (on == (it != watchpoints_.end()) || len == 0) return;
  if (on) watchpoints_.push_back(w);
  else watchpoints_.erase(it);
  space_.count_watchpoint(on);
}

// ---------------------------------------------------------------- the engine

class UnicornEngine final : public Engine {
 public:
  explicit UnicornEngine(const EngineOptions& o)
      : blocks_per_quantum_(o.blocks_per_quantum), translation_buffer_(o.translation_buffer) {
    if (blocks_per_quantum_ == 0) throw CpuError("CPU engine: a quantum of 0 blocks");
    if (translation_buffer_ < kMinTcgBufferSize || translation_buffer_ > UINT32_MAX)
      throw CpuError("CPU engine: a translation buffer of " + std::to_string(translation_buffer_) +
                     " bytes (8 MiB at least, under 4 GiB)");
  }
  std::string_view name() const override { return "unicorn"; }
  bool budget_is_deterministic() const override { return true; }
  uint64_t budget_for(uint64_t quanta) const override { return quanta * blocks_per_quantum_; }
  std::unique_ptr<AddressSpace> new_address_space() override {
    return std::make_unique<UnicornSpace>(translation_buffer_);
  }
  std::unique_ptr<Vcpu> new_vcpu(AddressSpace& space) override {
    auto* s = dynamic_cast<UnicornSpace*>(&space);
    if (!s) throw CpuError("CPU engine: a vcpu for an address space of another engine");
    return std::make_unique<UnicornVcpu>(*s);
  }

 private:
  uint64_t blocks_per_quantum_;
  size_t translation_buffer_;
};

}  // namespace

void leave_engine_memory_to_exit() {
#ifndef QUOLL_LEAK_CHECKED
  g_left_to_exit.store(true, std::memory_order_relaxed);
  HostPages::leave_to_exit();
#endif
}

std::unique_ptr<Engine> make_unicorn_engine(const EngineOptions& o) { return std::make_unique<UnicornEngine>(o); }

}  // namespace quoll::cpu
