// The native engine: guest code on the host processor.
//
// One runner process (runner.c) per address space, started from the image
// kept in this program and traced with ptrace (the runner dies with
// quoll-run: PTRACE_O_EXITKILL). Its only descriptor is the shared guest
// memory file (HostPages::share_with_runners), which it maps at the guest
// addresses when the tracer asks; the kernel reads and writes the same
// pages through its own mappings. Every system call of the runner stops at
// the tracer (its seccomp filter), which lets through only the calls it
// made the runner make itself and refuses any other as a protection fault
// of the guest: so `int 0x80`, `sysenter`, `syscall`, a far jump to the
// 64-bit code segment and a jump into the runner's own code all end as a
// fault, never as a host call.
//
// Guest code runs in Linux's 32-bit user code segment (0x23), entered by
// writing the registers of the stopped runner. The kernel's selectors are
// kept in the registers it sees: CS 0x3B reads back from 0x23, SS 0x43 and
// the data segments 0x40 from Linux's flat user data segment 0x2B. The
// slot 0x40 names in Linux's descriptor table is a system descriptor, so
// the library's own loads of 0x40 fault and are served here (the register
// gets 0x2B, the same flat segment); guest code that reads a segment
// register itself sees 0x2B where the Unicorn engine gives 0x40.
//
// Exits are the runner's stops: a gate (`int 0x50`, `int 0x52`), IN, OUT,
// INS and OUTS (one exit an element, as on the Unicorn engine), a segment
// load and a privileged instruction come as SIGSEGV from a protection
// fault and are told apart by the instruction at EIP; page faults as
// SIGSEGV with the address, where a fault on an unmapped page is a read or
// a write as the instruction's operands say (ptrace shows no page-fault
// error code); SIGFPE, SIGILL, SIGTRAP as the processor exceptions they are.
// The budget is in quanta of the runner's user time: an interval timer of
// the runner (ITIMER_VIRTUAL) stops it every quantum, so the budget is not
// deterministic. kick() sends the runner SIGUSR1.
#include "cpu/native/native_engine.h"

#include <capstone/capstone.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cpu/unicorn/protection.h"

extern "C" const unsigned char quoll_runner_image[];
extern "C" const unsigned char quoll_runner_image_end[];

namespace quoll::cpu {

namespace {

// Linux's selectors for 32-bit and 64-bit user code and for user data.
constexpr uint64_t kLinuxCode32 = 0x23;
constexpr uint64_t kLinuxCode64 = 0x33;
constexpr uint64_t kLinuxData = 0x2B;
constexpr uint32_t kGeneralProtection = 13;
// A quantum of guest running time.
constexpr long kQuantumMicros = 1000;
constexpr uint32_t kEflagsTf = 1u << 8;
constexpr uint32_t kEflagsDf = 1u << 10;
constexpr uint32_t kEflagsRf = 1u << 16;
constexpr uint32_t kEflagsIopl = 3u << 12;
constexpr uint32_t kEflagsVm = 1u << 17;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

[[noreturn]] void fail(const std::string& what) { throw CpuError("native CPU engine: " + what); }

int prot_of(uint32_t p) {
  int r = PROT_NONE;
  if (p & kRead) r |= PROT_READ;
  if (p & kWrite) r |= PROT_WRITE;
  if (p & kExec) r |= PROT_EXEC;
  return r;
}

// The runner's executable as a file to start: made once.
int runner_exec_fd() {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] {
    int m = memfd_create("quoll-runner", MFD_CLOEXEC);
    if (m < 0) return;
    const unsigned char* p = quoll_runner_image;
    size_t n = static_cast<size_t>(quoll_runner_image_end - quoll_runner_image);
    while (n > 0) {
      ssize_t w = write(m, p, n);
      if (w <= 0) {
        close(m);
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    // Above the descriptors the child arranges (3 is the memory file).
    fd = fcntl(m, F_DUPFD_CLOEXEC, 10);
    close(m);
  });
  return fd;
}

// One runner process, stopped whenever the tracer is not waiting for it.
class Runner {
 public:
  Runner() { start(); }
  ~Runner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      while (waitpid(pid_, &st, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  pid_t pid() const { return pid_; }

  user_regs_struct get_regs() const {
    user_regs_struct r;
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0) fail(errno_text("read the runner's registers"));
    return r;
  }
  void set_regs(const user_regs_struct& r) {
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &r) != 0) fail(errno_text("write the runner's registers"));
  }
  void get_fpu(FpuState& f) const {
    user_fpregs_struct r;
    static_assert(sizeof r == sizeof f.fxsave);
    if (ptrace(PTRACE_GETFPREGS, pid_, nullptr, &r) != 0) fail(errno_text("read the runner's x87 state"));
    std::memcpy(f.fxsave.data(), &r, sizeof r);
    // The MXCSR mask says which MXCSR bits this processor has; the state
    // carries the one of FpuState::reset, as the Unicorn engine's does, so
    // that states compare alike on every host.
    std::memcpy(f.fxsave.data() + 28, FpuState::reset().fxsave.data() + 28, 4);
  }
  void set_fpu(const FpuState& f) {
    user_fpregs_struct r;
    std::memcpy(&r, f.fxsave.data(), sizeof r);
    if (ptrace(PTRACE_SETFPREGS, pid_, nullptr, &r) != 0) fail(errno_text("write the runner's x87 state"));
  }
  uint64_t debug(int i) const {
    auto at = offsetof(struct user, u_debugreg) + static_cast<size_t>(i) * sizeof(uint64_t);
    errno = 0;
    long v = ptrace(PTRACE_PEEKUSER, pid_, reinterpret_cast<void*>(at), nullptr);
    if (errno != 0) fail(errno_text("read the runner's debug registers"));
    return static_cast<uint64_t>(v);
  }
  void set_debug(int i, uint64_t v) {
    auto at = offsetof(struct user, u_debugreg) + static_cast<size_t>(i) * sizeof(uint64_t);
    if (ptrace(PTRACE_POKEUSER, pid_, reinterpret_cast<void*>(at), reinterpret_cast<void*>(v)) != 0)
      fail(errno_text("write the runner's debug registers"));
  }

  // Lets the runner go on (with no signal: a stop's signal is never delivered).
  void resume() {
    if (ptrace(PTRACE_CONT, pid_, nullptr, nullptr) != 0) fail(errno_text("resume the runner"));
  }
  // Waits for the runner's next stop; the status of a stop.
  int wait_stop() {
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, __WALL);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      fail(errno_text("wait for the runner"));
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      pid_ = -1;
      fail(WIFEXITED(st) ? "the runner ended with status " + std::to_string(WEXITSTATUS(st))
                         : "the runner was ended by signal " + std::to_string(WTERMSIG(st)));
    }
    return st;
  }
  static bool is_syscall_stop(int st) { return (st >> 8) == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8)); }

  siginfo_t siginfo() const {
    siginfo_t si{};
    if (ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &si) != 0) fail(errno_text("read the runner's signal"));
    return si;
  }

  // Makes the runner call `nr` with `args` at its gadget, and puts its
  // registers back. Stops for timer and kick signals met on the way are
  // counted in `ticks` and otherwise dropped.
  long call(long nr, std::initializer_list<uint64_t> args, uint64_t* ticks = nullptr) {
    user_regs_struct saved = get_regs();
    user_regs_struct r = saved;
    r.rip = gadget_;
    r.cs = kLinuxCode64;
    r.ss = kLinuxData;
    r.rax = static_cast<uint64_t>(nr);
    r.orig_rax = static_cast<uint64_t>(-1);
    r.eflags &= ~static_cast<uint64_t>(kEflagsTf);
    unsigned long long* slot[] = {&r.rdi, &r.rsi, &r.rdx, &r.r10, &r.r8, &r.r9};
    size_t i = 0;
    for (uint64_t a : args) *slot[i++] = a;
    set_regs(r);
    bool entered = false;
    for (;;) {
      resume();
      int st = wait_stop();
      if (is_syscall_stop(st)) {
        if (get_regs().rip != gadget_ + 2) fail("the runner made a system call away from its gadget");
        entered = true;
        continue;
      }
      int sig = WSTOPSIG(st);
      if (sig == SIGTRAP && entered) break;
      if (sig == SIGVTALRM && ticks) ++*ticks;
      if (sig != SIGVTALRM && sig != SIGUSR1 && sig != SIGSTOP) fail("the runner stopped by signal " + std::to_string(sig) + " in a call");
      // A signal met before the call is made leaves the registers as they
      // were set; one met on the way back out of the call (the quantum
      // clock of a loaded host, a kick) comes after its result: either
      // way the runner goes on to the call's end.
      if (!entered) set_regs(r);
    }
    long result = static_cast<long>(get_regs().rax);
    set_regs(saved);
    return result;
  }

  // Copies bytes of the runner's memory; how many could be read.
  size_t read(uint64_t at, void* to, size_t n) const {
    iovec local{to, n}, remote{reinterpret_cast<void*>(at), n};
    ssize_t r = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    return r < 0 ? 0 : static_cast<size_t>(r);
  }
  bool write(uint64_t at, const void* from, size_t n) {
    iovec local{const_cast<void*>(from), n}, remote{reinterpret_cast<void*>(at), n};
    return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
  }

 private:
  void start();
  pid_t pid_ = -1;
  uint64_t gadget_ = 0;
};

void Runner::start() {
  int exe = runner_exec_fd();
  if (exe < 0) fail("cannot make the runner's executable file");
  int mem = HostPages::shared_fd();
  if (mem < 0) fail("guest memory is not shared with runners");
  pid_t pid = fork();
  if (pid < 0) fail(errno_text("start the runner"));
  if (pid == 0) {
    // Only system calls between fork and exec.
    if (mem == 3) {
      if (fcntl(3, F_SETFD, 0) != 0) _exit(120);
    } else if (dup2(mem, 3) != 3) {
      _exit(121);
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(122);
    char name[] = "quoll-runner";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    syscall(SYS_execveat, exe, "", argv, envp, AT_EMPTY_PATH);
    _exit(123);
  }
  pid_ = pid;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, __WALL);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    fail(errno_text("wait for the runner to start"));
  }
  if (!WIFSTOPPED(st)) {
    pid_ = -1;
    fail(WIFEXITED(st) && WEXITSTATUS(st) == 122 ? "ptrace is not allowed here"
                                                 : "the runner could not be started");
  }
  if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP)) != 0)
    fail(errno_text("set the runner's trace options"));
  resume();
  st = wait_stop();
  if (WSTOPSIG(st) != SIGTRAP || is_syscall_stop(st)) fail("the runner did not get ready");
  gadget_ = get_regs().rip;
  if (gadget_ < (1ull << 32)) fail("the runner's code lies where guest memory goes");
  // The quantum clock: the runner's own user time, so a stopped runner
  // spends none.
  struct itimerval t{};
  t.it_interval.tv_usec = kQuantumMicros;
  t.it_value.tv_usec = kQuantumMicros;
  uint64_t scratch = (get_regs().rsp - 256) & ~uint64_t{15};
  if (!write(scratch, &t, sizeof t)) fail("cannot write to the runner");
  if (long e = call(SYS_setitimer, {ITIMER_VIRTUAL, scratch, 0}); e != 0)
    fail("the runner's quantum clock: " + std::string(std::strerror(static_cast<int>(-e))));
}

class NativeVcpu;

// The general register Capstone names: a 32-bit one, or the one whose low
// half a 16-bit name is.
uint32_t* gpr(Regs& r, unsigned reg) {
  switch (reg) {
    case X86_REG_EAX: case X86_REG_AX: return &r.eax;
    case X86_REG_EBX: case X86_REG_BX: return &r.ebx;
    case X86_REG_ECX: case X86_REG_CX: return &r.ecx;
    case X86_REG_EDX: case X86_REG_DX: return &r.edx;
    case X86_REG_ESI: case X86_REG_SI: return &r.esi;
    case X86_REG_EDI: case X86_REG_DI: return &r.edi;
    case X86_REG_EBP: case X86_REG_BP: return &r.ebp;
    case X86_REG_ESP: case X86_REG_SP: return &r.esp;
    default: return nullptr;
  }
}

// The flat address of a memory operand (every segment of a guest is flat),
// or nothing for an address this engine does not work out (16-bit
// addressing, EIP-relative).
std::optional<uint32_t> effective_address(const cs_x86_op& op, Regs r) {
  if (op.type != X86_OP_MEM) return std::nullopt;
  uint32_t a = static_cast<uint32_t>(op.mem.disp);
  if (op.mem.base != X86_REG_INVALID) {
    uint32_t* b = gpr(r, op.mem.base);
    if (!b) return std::nullopt;
    a += *b;
  }
  if (op.mem.index != X86_REG_INVALID) {
    uint32_t* i = gpr(r, op.mem.index);
    if (!i) return std::nullopt;
    a += *i * static_cast<uint32_t>(op.mem.scale);
  }
  return a;
}

// Whether the instruction's access of `addr` that faulted was a write: an
// operand that covers that page, a read if it reads at all (as an emulator
// reads before it writes); the stack below ESP for the instructions that
// push.
bool faulted_on_write(const cs_insn& insn, const Regs& r, uint32_t addr) {
  const cs_x86& x = insn.detail->x86;
  if (x.prefix[3] == 0x67) return false;  // 16-bit addressing: taken as a read
  for (uint8_t i = 0; i < x.op_count; ++i) {
    auto ea = effective_address(x.operands[i], r);
    if (!ea) continue;
    uint32_t last = *ea + (x.operands[i].size ? x.operands[i].size - 1u : 0u);
    if (addr / kPageSize != *ea / kPageSize && addr / kPageSize != last / kPageSize) continue;
    if (x.operands[i].access & CS_AC_READ) return false;
    if (x.operands[i].access & CS_AC_WRITE) return true;
  }
  switch (insn.id) {
    case X86_INS_PUSH: case X86_INS_PUSHAL: case X86_INS_PUSHAW: case X86_INS_PUSHFD: case X86_INS_PUSHF:
    case X86_INS_CALL: case X86_INS_ENTER:
      return addr < r.esp && r.esp - addr <= 32;
    default:
      return false;
  }
}

// The rights of every mapped page, as the kernel gave them: faults are
// told apart by them.
class PageRights {
 public:
  void set(uint32_t va, uint32_t len, std::optional<uint32_t> perms) {
    uint64_t end = uint64_t{va} + len;
    cut(va);
    if (end < (1ull << 32)) cut(static_cast<uint32_t>(end));
    for (auto it = ranges_.lower_bound(va); it != ranges_.end() && it->first < end;) it = ranges_.erase(it);
    if (perms) ranges_[va] = {end, *perms};
  }
  // The rights of the page at `va`, or nothing if it is unmapped.
  std::optional<uint32_t> at(uint32_t va) const {
    auto it = ranges_.upper_bound(va);
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    if (va >= it->second.end) return std::nullopt;
    return it->second.perms;
  }

 private:
  struct Range {
    uint64_t end;
    uint32_t perms;
  };
  void cut(uint32_t at) {
    auto it = ranges_.upper_bound(at);
    if (it == ranges_.begin()) return;
    --it;
    if (it->first == at || at >= it->second.end) return;
    Range tail{it->second.end, it->second.perms};
    it->second.end = at;
    ranges_[at] = tail;
  }
  std::map<uint32_t, Range> ranges_;
};

class NativeSpace final : public AddressSpace {
 public:
  void map(uint32_t va, const HostPages& pages, uint32_t offset, uint32_t len, uint32_t perms) override {
    check_range(va, len);
    if (uint64_t{offset} + len > pages.size()) fail("a mapping beyond its host pages");
    long r = runner_.call(SYS_mmap, {va, len, static_cast<uint64_t>(prot_of(perms)), MAP_SHARED | MAP_FIXED, 3,
                                     pages.offset() + offset});
    if (r != static_cast<long>(va)) fail("map guest memory: " + std::string(std::strerror(static_cast<int>(-r))));
    rights_.set(va, len, perms);
  }
  void unmap(uint32_t va, uint32_t len) override {
    check_range(va, len);
    if (long r = runner_.call(SYS_munmap, {va, len}); r != 0)
      fail("unmap guest memory: " + std::string(std::strerror(static_cast<int>(-r))));
    rights_.set(va, len, std::nullopt);
  }
  void protect(uint32_t va, uint32_t len, uint32_t perms) override {
    check_range(va, len);
    if (long r = runner_.call(SYS_mprotect, {va, len, static_cast<uint64_t>(prot_of(perms))}); r != 0)
      fail("protect guest memory: " + std::string(std::strerror(static_cast<int>(-r))));
    rights_.set(va, len, perms);
  }
  // The processor sees rewritten code by itself.
  void code_written(uint32_t, uint32_t) override {}

  Runner& runner() { return runner_; }
  const PageRights& rights() const { return rights_; }
  NativeVcpu* loaded = nullptr;      // whose x87 state and debug registers the runner holds
  user_regs_struct raw{};            // the runner's registers at its last stop
  uint64_t dr7 = 0;
  std::array<uint32_t, 4> dr{};

 private:
  static void check_range(uint32_t va, uint32_t len) {
    if (va % kPageSize || len % kPageSize || uint64_t{va} + len > kEngineReserved)
      fail("a guest mapping outside the guest's addresses");
  }
  Runner runner_;
  PageRights rights_;
};

uint16_t guest_selector(uint64_t linux_sel, bool stack) {
  if (linux_sel == kLinuxCode32) return kUserCodeSelector;
  if (linux_sel == kLinuxData) return stack ? kUserStackSelector : kDataSelector;
  return static_cast<uint16_t>(linux_sel);
}
uint64_t linux_selector(uint16_t sel) {
  if ((sel >> 3) == (kCodeSelector >> 3)) return kLinuxCode32;
  if ((sel >> 3) == (kDataSelector >> 3)) return kLinuxData;
  return sel;
}

class NativeVcpu final : public Vcpu {
 public:
  explicit NativeVcpu(NativeSpace& s) : space_(s) {}
  ~NativeVcpu() override {
    if (space_.loaded == this) space_.loaded = nullptr;
  }

  ThreadState state() const override {
    ThreadState s;
    s.regs = regs_;
    s.fpu = fpu_;
    if (space_.loaded == this) space_.runner().get_fpu(s.fpu);
    return s;
  }
  void set_state(const ThreadState& s) override {
    set_regs(s.regs);
    fpu_ = s.fpu;
    if (space_.loaded == this) space_.runner().set_fpu(fpu_);
  }
  Regs regs() const override { return regs_; }
  void set_regs(const Regs& r) override {
    regs_ = r;
    regs_.eflags &= ~(kEflagsIopl | kEflagsVm);
    pending_in_.reset();
  }
  uint32_t reg(Reg r) const override { return *reg_field(regs_, r); }
  void set_reg(Reg r, uint32_t v) override {
    if (r == Reg::Eflags) v &= ~(kEflagsIopl | kEflagsVm);
    *reg_field(regs_, r) = v;
  }

  Exit run(uint64_t budget) override;
  Exit step() override;
  Exit run_instructions(uint64_t count) override;
  void kick() noexcept override {
    kicked_.store(true);
    if (running_pid_.load() > 0) kill(running_pid_.load(), SIGUSR1);
  }
  // Breakpoints are the processor's debug registers 1 to 3: three a vcpu.
  void set_breakpoint(uint32_t va, bool on) override {
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), va);
    if (!on) {
      if (it != breakpoints_.end()) breakpoints_.erase(it);
      return;
    }
    if (it != breakpoints_.end()) return;
    if (breakpoints_.size() == 3) fail("more than three breakpoints in one thread");
    breakpoints_.push_back(va);
  }
  // A watchpoint is debug register 0: one a vcpu, over an aligned piece of
  // at most 8 bytes that covers the range (an access near the range may
  // stop too), stopping after the instruction that made the access. The
  // processor cannot watch reads alone.
  void set_watchpoint(uint32_t va, uint32_t len, Watch kind, bool on) override {
    if (!on) {
      if (watch_ && watch_->va == va && watch_->len == len && watch_->kind == kind) watch_.reset();
      return;
    }
    if (watch_ && !(watch_->va == va && watch_->len == len && watch_->kind == kind))
      fail("more than one watchpoint in one thread (run with --cpu unicorn for more)");
    if (kind == Watch::Read) fail("a watchpoint on reads alone (run with --cpu unicorn, or watch every access)");
    uint32_t size = 1;
    while (size <= 8 && (va & ~(size - 1)) + uint64_t{size} < uint64_t{va} + len) size *= 2;
    if (size > 8) fail("a watchpoint over more than an aligned 8 bytes (run with --cpu unicorn)");
    watch_ = WatchedRange{va, len, kind, va & ~(size - 1), size};
  }
  void complete_port_in(uint32_t value) override {
    if (pending_in_) pending_in_->value = value;
  }

 private:
  struct PendingIn {
    uint8_t size;
    uint32_t value = 0xFFFFFFFF;
    // INS: the instruction's length and REP; the value goes to ES:EDI.
    std::optional<uint32_t> string_len;
    bool rep = false;
  };
  void enter();
  std::optional<Exit> finish_string_in();
  std::optional<Exit> string_io(std::span<const uint8_t> c, size_t i, bool opsize, bool rep);
  Exit memory_fault(uint32_t addr, bool write) {
    std::optional<uint32_t> rights = space_.rights().at(addr);
    Fault f;
    if (write) f.kind = rights ? FaultKind::ProtectedWrite : FaultKind::UnmappedWrite;
    else f.kind = rights ? FaultKind::ProtectedRead : FaultKind::UnmappedRead;
    f.address = addr;
    f.eip = regs_.eip;
    f.detail = describe(f.kind);
    return fault_exit(std::move(f));
  }
  void leave();
  Exit go(uint64_t budget, bool stepping);
  std::optional<Exit> decode_protection_fault();
  std::optional<Exit> serve_segment_load(std::span<const uint8_t> code);
  Exit fault_exit(Fault f) {
    Exit e;
    e.kind = ExitKind::Fault;
    e.eip = f.eip;
    e.fault = std::move(f);
    return e;
  }
  Exit page_fault(const siginfo_t& si);
  size_t code_at(uint32_t eip, uint8_t (&buf)[kMaxInstruction]) const {
    return space_.runner().read(eip, buf, sizeof buf);
  }

  NativeSpace& space_;
  Regs regs_;
  FpuState fpu_ = FpuState::reset();
  std::optional<PendingIn> pending_in_;
  struct WatchedRange {
    uint32_t va, len;
    Watch kind;
    uint32_t base, size;  // the aligned piece debug register 0 covers
  };
  std::optional<WatchedRange> watch_;
  std::vector<uint32_t> breakpoints_;
  std::optional<uint32_t> resume_flag_at_;  // a debug breakpoint was hit here
  std::atomic<bool> kicked_{false};
  std::atomic<pid_t> running_pid_{-1};
};

void NativeVcpu::enter() {
  Runner& r = space_.runner();
  if (space_.loaded != this) {
    if (space_.loaded) r.get_fpu(space_.loaded->fpu_);
    r.set_fpu(fpu_);
    space_.loaded = this;
  }
  if (pending_in_) {
    uint32_t mask = pending_in_->size == 4 ? 0xFFFFFFFFu : pending_in_->size == 2 ? 0xFFFFu : 0xFFu;
    regs_.eax = (regs_.eax & ~mask) | (pending_in_->value & mask);
    pending_in_.reset();
  }
  // The vcpu's breakpoints are debug registers 1 to 3, execution
  // breakpoints; its watchpoint is 0.
  std::array<std::optional<uint32_t>, 4> want{};
  for (size_t i = 0; i < breakpoints_.size(); ++i) want[i + 1] = breakpoints_[i];
  uint64_t dr7 = 0;
  if (watch_) {
    want[0] = watch_->base;
    uint64_t rw = watch_->kind == Watch::Write ? 1 : 3;
    uint64_t len = watch_->size == 1 ? 0 : watch_->size == 2 ? 1 : watch_->size == 8 ? 2 : 3;
    dr7 |= (rw | len << 2) << 16;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i]) continue;
    dr7 |= uint64_t{1} << (2 * i);
    if (space_.dr[i] != *want[i]) {
      if (space_.dr7 & (uint64_t{1} << (2 * i))) {  // never an enabled one at a new address
        space_.dr7 &= ~(uint64_t{1} << (2 * i));
        r.set_debug(7, space_.dr7);
      }
      r.set_debug(static_cast<int>(i), *want[i]);
      space_.dr[i] = *want[i];
    }
  }
  if (space_.dr7 != dr7) {
    r.set_debug(7, dr7);
    space_.dr7 = dr7;
  }
  user_regs_struct u = space_.raw;
  u.rax = regs_.eax;
  u.rbx = regs_.ebx;
  u.rcx = regs_.ecx;
  u.rdx = regs_.edx;
  u.rsi = regs_.esi;
  u.rdi = regs_.edi;
  u.rbp = regs_.ebp;
  u.rsp = regs_.esp;
  u.rip = regs_.eip;
  u.eflags = regs_.eflags & ~(kEflagsIopl | kEflagsVm | kEflagsRf);
  if (resume_flag_at_ && *resume_flag_at_ == regs_.eip) u.eflags |= kEflagsRf;
  resume_flag_at_.reset();
  u.r8 = u.r9 = u.r10 = u.r11 = u.r12 = u.r13 = u.r14 = u.r15 = 0;
  u.orig_rax = static_cast<uint64_t>(-1);
  u.cs = linux_selector(regs_.cs);
  u.ss = linux_selector(regs_.ss);
  u.ds = linux_selector(regs_.ds);
  u.es = linux_selector(regs_.es);
  u.fs = linux_selector(regs_.fs);
  u.gs = linux_selector(regs_.gs);
  r.set_regs(u);
}

void NativeVcpu::leave() {
  user_regs_struct u = space_.runner().get_regs();
  space_.raw = u;
  regs_.eax = static_cast<uint32_t>(u.rax);
  regs_.ebx = static_cast<uint32_t>(u.rbx);
  regs_.ecx = static_cast<uint32_t>(u.rcx);
  regs_.edx = static_cast<uint32_t>(u.rdx);
  regs_.esi = static_cast<uint32_t>(u.rsi);
  regs_.edi = static_cast<uint32_t>(u.rdi);
  regs_.ebp = static_cast<uint32_t>(u.rbp);
  regs_.esp = static_cast<uint32_t>(u.rsp);
  regs_.eip = static_cast<uint32_t>(u.rip);
  regs_.eflags = static_cast<uint32_t>(u.eflags) & ~(kEflagsRf | kEflagsTf);
  regs_.cs = guest_selector(u.cs, false);
  regs_.ss = guest_selector(u.ss, true);
  regs_.ds = guest_selector(u.ds, false);
  regs_.es = guest_selector(u.es, false);
  regs_.fs = guest_selector(u.fs, false);
  regs_.gs = guest_selector(u.gs, false);
}

Exit NativeVcpu::run(uint64_t budget) {
  if (kicked_.load(std::memory_order_relaxed) && kicked_.exchange(false)) {
    Exit e;
    e.kind = ExitKind::Kicked;
    e.eip = regs_.eip;
    return e;
  }
  return go(budget, false);
}

Exit NativeVcpu::step() { return go(kNoBudget, true); }

// One trap flag step at a time: exact, and as deterministic as the code.
Exit NativeVcpu::run_instructions(uint64_t count) {
  Exit e = step();
  for (uint64_t i = 1; i < count && e.kind == ExitKind::Step; ++i) e = step();
  return e;
}

// The element an INS read from its port goes to memory, and the
// instruction moves on (REP: to the next element, the same instruction
// until ECX runs out); a destination that cannot be written is the fault.
std::optional<Exit> NativeVcpu::finish_string_in() {
  PendingIn in = *pending_in_;
  pending_in_.reset();
  if (!space_.runner().write(regs_.edi, &in.value, in.size)) return memory_fault(regs_.edi, true);
  regs_.edi += (regs_.eflags & kEflagsDf) ? -uint32_t{in.size} : uint32_t{in.size};
  if (in.rep) --regs_.ecx;
  if (!in.rep || regs_.ecx == 0) regs_.eip += *in.string_len;
  return std::nullopt;
}

// One element of INS or OUTS (REP or not) as one port exit, as the
// processor makes one access a element. OUTS reads its element from DS:ESI
// here (every guest segment is flat); INS waits for complete_port_in.
std::optional<Exit> NativeVcpu::string_io(std::span<const uint8_t> c, size_t i, bool opsize, bool rep) {
  uint8_t op = c[i];
  if (rep && regs_.ecx == 0) {  // nothing to move
    regs_.eip += static_cast<uint32_t>(i + 1);
    return std::nullopt;
  }
  Exit e;
  e.kind = ExitKind::PortIo;
  e.eip = regs_.eip;
  e.io.port = static_cast<uint16_t>(regs_.edx);
  e.io.size = (op & 1) == 0 ? 1 : opsize ? 2 : 4;
  e.io.write = op >= 0x6E;
  uint32_t step = (regs_.eflags & kEflagsDf) ? -uint32_t{e.io.size} : uint32_t{e.io.size};
  if (e.io.write) {
    uint32_t v = 0;
    if (space_.runner().read(regs_.esi, &v, e.io.size) != e.io.size) return memory_fault(regs_.esi, false);
    e.io.value = v;
    regs_.esi += step;
    if (rep) --regs_.ecx;
    if (!rep || regs_.ecx == 0) regs_.eip += static_cast<uint32_t>(i + 1);
  } else {
    pending_in_ = PendingIn{e.io.size, 0xFFFFFFFF, static_cast<uint32_t>(i + 1), rep};
  }
  return e;
}

Exit NativeVcpu::go(uint64_t budget, bool stepping) {
  Runner& r = space_.runner();
  if (pending_in_ && pending_in_->string_len) {
    if (auto f = finish_string_in()) return *f;
  }
  if (stepping) regs_.eflags |= kEflagsTf;
  enter();
  regs_.eflags &= ~kEflagsTf;
  uint64_t spent = 0;
  running_pid_.store(r.pid());
  struct Clear {
    std::atomic<pid_t>& p;
    ~Clear() { p.store(-1); }
  } clear{running_pid_};
  for (;;) {
    r.resume();
    int st = r.wait_stop();
    if (Runner::is_syscall_stop(st)) {
      // A system call of guest code, or of code it jumped to: refused. The
      // call is skipped when the runner next resumes (orig_rax -1).
      leave();
      uint32_t at = regs_.eip - 2;
      uint8_t code[kMaxInstruction];
      size_t n = code_at(at, code);
      Fault f = vector_fault(kGeneralProtection, at);
      std::string what = n ? instruction_text({code, n}, at) : "";
      f.detail += " (system call refused: " + (what.empty() ? std::string("system call") : what) + ")";
      regs_.eip = at;
      Exit e = fault_exit(std::move(f));
      e.spent = spent;
      return e;
    }
    int sig = WSTOPSIG(st);
    if (sig == SIGVTALRM) {
      ++spent;
      if (budget != kNoBudget && spent >= budget) {
        leave();
        Exit e;
        e.kind = ExitKind::Budget;
        e.eip = regs_.eip;
        e.spent = spent;
        return e;
      }
      continue;
    }
    if (sig == SIGUSR1 || sig == SIGSTOP) {
      if (!kicked_.exchange(false)) continue;
      leave();
      Exit e;
      e.kind = ExitKind::Kicked;
      e.eip = regs_.eip;
      e.spent = spent;
      return e;
    }
    siginfo_t si = r.siginfo();
    leave();
    std::optional<Exit> e;
    if (sig == SIGTRAP && watch_ && si.si_code == TRAP_HWBKPT && (r.debug(6) & 1)) {
      // A data breakpoint traps after the instruction: its access is done.
      Exit w;
      w.kind = ExitKind::Watchpoint;
      w.eip = regs_.eip;
      w.watched = watch_->va;
      w.watch = watch_->kind;
      w.spent = spent;
      return w;
    }
    if (sig == SIGTRAP) {
      if (si.si_code == TRAP_HWBKPT &&
          std::find(breakpoints_.begin(), breakpoints_.end(), regs_.eip) != breakpoints_.end()) {
        resume_flag_at_ = regs_.eip;  // running on runs the instruction
        Exit b;
        b.kind = ExitKind::Breakpoint;
        b.eip = regs_.eip;
        b.spent = spent;
        return b;
      }
      if (si.si_code == TRAP_TRACE && stepping) {
        Exit s;
        s.kind = ExitKind::Step;
        s.eip = regs_.eip;
        e = s;
      } else if (si.si_code == SI_KERNEL) {
        e = fault_exit(vector_fault(3, regs_.eip - 1));  // int3, EIP past it
      } else {
        if (stepping) continue;
        enter();
        continue;
      }
    } else if (sig == SIGSEGV) {
      if (si.si_code == SEGV_MAPERR || si.si_code == SEGV_ACCERR) e = page_fault(si);
      else e = decode_protection_fault();
    } else if (sig == SIGILL) {
      Fault f;
      f.kind = FaultKind::InvalidInstruction;
      f.eip = regs_.eip;
      f.detail = describe(f.kind);
      e = fault_exit(std::move(f));
    } else if (sig == SIGFPE) {
      bool integer = si.si_code == FPE_INTDIV || si.si_code == FPE_INTOVF;
      e = fault_exit(vector_fault(integer ? 0 : 16, regs_.eip));
    } else if (sig == SIGBUS) {
      e = fault_exit(vector_fault(17, regs_.eip));
    } else {
      // A signal someone else sent the runner: not the guest's business.
      enter();
      continue;
    }
    if (!e) {  // served here (a segment load): on with the run
      if (stepping) {
        Exit s;
        s.kind = ExitKind::Step;
        s.eip = regs_.eip;
        return s;
      }
      enter();
      continue;
    }
    e->spent = spent;
    return *e;
  }
}

Exit NativeVcpu::page_fault(const siginfo_t& si) {
  auto addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(si.si_addr));
  std::optional<uint32_t> rights = space_.rights().at(addr);
  Fault f;
  f.address = addr;
  f.eip = regs_.eip;
  // An instruction fetch faults at EIP, or in the next page for an
  // instruction that crosses into it.
  bool fetch = (!rights || !(*rights & kExec)) &&
               (addr == regs_.eip || (addr > regs_.eip && addr - regs_.eip < kMaxInstruction &&
                                      addr / kPageSize != regs_.eip / kPageSize));
  if (fetch) {
    f.kind = rights ? FaultKind::ProtectedFetch : FaultKind::UnmappedFetch;
    f.eip = addr;
  } else {
    // Read or write: a page that may be read faults only on a write;
    // otherwise the instruction's operands tell.
    bool write = rights && (*rights & kRead) && !(*rights & kWrite);
    if (!write) {
      uint8_t code[kMaxInstruction];
      size_t n = code_at(regs_.eip, code);
      Decoded d({code, n}, regs_.eip);
      write = d.get() && faulted_on_write(*d.get(), regs_, addr);
    }
    if (rights) f.kind = write ? FaultKind::ProtectedWrite : FaultKind::ProtectedRead;
    else f.kind = write ? FaultKind::UnmappedWrite : FaultKind::UnmappedRead;
  }
  f.detail = describe(f.kind);
  return fault_exit(std::move(f));
}

std::optional<Exit> NativeVcpu::decode_protection_fault() {
  uint8_t code[kMaxInstruction];
  size_t n = code_at(regs_.eip, code);
  std::span<const uint8_t> c(code, n);
  size_t i = 0;
  bool opsize = false, addr16 = false, rep = false;
  while (i < n && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xF2 || code[i] == 0xF3 || code[i] == 0x26 ||
                   code[i] == 0x2E || code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65)) {
    if (code[i] == 0x66) opsize = true;
    if (code[i] == 0x67) addr16 = true;
    if (code[i] == 0xF2 || code[i] == 0xF3) rep = true;
    ++i;
  }
  if (i >= n) return fault_exit(protection_fault(c, regs_.eip));
  uint8_t op = code[i];
  if (op == 0xCD && i + 1 < n) {
    uint32_t vector = code[i + 1];
    uint32_t at = regs_.eip;
    if (!is_gate(vector)) return fault_exit(software_interrupt_fault(vector, at));
    regs_.eip += static_cast<uint32_t>(i + 2);
    Exit e;
    e.kind = ExitKind::Gate;
    e.vector = vector;
    e.eip = regs_.eip;
    e.gate = {regs_.eax, regs_.ebx, regs_.esp};
    return e;
  }
  bool in = op == 0xE4 || op == 0xE5 || op == 0xEC || op == 0xED;
  bool out = op == 0xE6 || op == 0xE7 || op == 0xEE || op == 0xEF;
  if (in || out) {
    bool imm = op <= 0xE7;
    if (imm && i + 1 >= n) return fault_exit(protection_fault(c, regs_.eip));
    Exit e;
    e.kind = ExitKind::PortIo;
    e.eip = regs_.eip;
    e.io.port = imm ? code[i + 1] : static_cast<uint16_t>(regs_.edx);
    e.io.size = (op & 1) == 0 ? 1 : opsize ? 2 : 4;
    e.io.write = out;
    uint32_t mask = e.io.size == 4 ? 0xFFFFFFFFu : e.io.size == 2 ? 0xFFFFu : 0xFFu;
    if (out) e.io.value = regs_.eax & mask;
    else pending_in_ = PendingIn{e.io.size, 0xFFFFFFFF, std::nullopt, false};
    regs_.eip += static_cast<uint32_t>(i + (imm ? 2 : 1));
    return e;
  }
  if (op >= 0x6C && op <= 0x6F) {
    if (addr16) return fault_exit(protection_fault(c, regs_.eip));  // SI/DI/CX: not built
    return string_io(c, i, opsize, rep);
  }
  return serve_segment_load(c);
}

// The library's loads of its data selector: served, the register given
// Linux's flat data segment. `mov sreg`, `pop sreg` and lds/les/lfs/lgs/lss
// with 0x40 (or 0x43, the same descriptor at privilege level 3; SS only
// that) load it; any other segment load is the fault it was.
std::optional<Exit> NativeVcpu::serve_segment_load(std::span<const uint8_t> c) {
  auto refuse = [&] { return std::optional<Exit>(fault_exit(protection_fault(c, regs_.eip))); };
  Decoded d(c, regs_.eip);
  const cs_insn* insn = d.get();
  if (!insn) return refuse();
  const cs_x86& x = insn->detail->x86;
  if (x.prefix[3] == 0x67) return refuse();  // 16-bit addressing: not the library's
  bool opsize = x.prefix[2] == 0x66;
  auto sreg_of = [&](unsigned reg) -> uint16_t* {
    switch (reg) {
      case X86_REG_ES: return &regs_.es;
      case X86_REG_SS: return &regs_.ss;
      case X86_REG_DS: return &regs_.ds;
      case X86_REG_FS: return &regs_.fs;
      case X86_REG_GS: return &regs_.gs;
      default: return nullptr;
    }
  };
  uint16_t* sreg = nullptr;
  uint16_t value = 0;
  uint32_t* offset_reg = nullptr;  // lds and the like: the register that gets the offset
  uint32_t offset = 0;
  uint32_t pop = 0;
  Runner& r = space_.runner();
  auto read = [&](uint32_t at, void* to, size_t n) -> std::optional<Exit> {
    if (r.read(at, to, n) == n) return std::nullopt;
    std::optional<uint32_t> rights = space_.rights().at(at);
    Fault f;
    f.kind = rights ? FaultKind::ProtectedRead : FaultKind::UnmappedRead;
    f.address = at;
    f.eip = regs_.eip;
    f.detail = describe(f.kind);
    return fault_exit(std::move(f));
  };
  switch (insn->id) {
    case X86_INS_MOV:
      if (x.op_count != 2 || x.operands[0].type != X86_OP_REG || !(sreg = sreg_of(x.operands[0].reg))) return refuse();
      if (x.operands[1].type == X86_OP_REG) {
        uint32_t* from = gpr(regs_, x.operands[1].reg);
        if (!from) return refuse();
        value = static_cast<uint16_t>(*from);
      } else {
        auto ea = effective_address(x.operands[1], regs_);
        if (!ea) return refuse();
        if (auto f = read(*ea, &value, 2)) return f;
      }
      break;
    case X86_INS_POP:
      if (x.op_count != 1 || x.operands[0].type != X86_OP_REG || !(sreg = sreg_of(x.operands[0].reg))) return refuse();
      if (auto f = read(regs_.esp, &value, 2)) return f;
      pop = opsize ? 2 : 4;
      break;
    case X86_INS_LDS: case X86_INS_LES: case X86_INS_LFS: case X86_INS_LGS: case X86_INS_LSS: {
      static const std::pair<unsigned, unsigned> kTarget[] = {{X86_INS_LDS, X86_REG_DS}, {X86_INS_LES, X86_REG_ES},
                                                              {X86_INS_LFS, X86_REG_FS}, {X86_INS_LGS, X86_REG_GS},
                                                              {X86_INS_LSS, X86_REG_SS}};
      for (auto [id, reg] : kTarget)
        if (insn->id == id) sreg = sreg_of(reg);
      if (x.op_count != 2 || x.operands[0].type != X86_OP_REG) return refuse();
      auto ea = effective_address(x.operands[1], regs_);
      if (!ea) return refuse();
      uint32_t size = opsize ? 2 : 4;
      offset_reg = gpr(regs_, x.operands[0].reg);
      if (!offset_reg) return refuse();
      if (auto f = read(*ea, &offset, size)) return f;
      if (auto f = read(*ea + size, &value, 2)) return f;
      if (opsize) offset = (*offset_reg & 0xFFFF0000u) | (offset & 0xFFFFu);
      break;
    }
    default:
      return refuse();
  }
  if (!sreg) return refuse();
  bool stack = sreg == &regs_.ss;
  bool ours = stack ? value == kUserStackSelector : (value == kDataSelector || value == kUserStackSelector);
  if (!ours) return refuse();
  *sreg = value;
  if (offset_reg) *offset_reg = offset;
  regs_.esp += pop;
  regs_.eip += insn->size;
  return std::nullopt;
}

class NativeEngine final : public Engine {
 public:
  std::string_view name() const override { return "native"; }
  bool budget_is_deterministic() const override { return false; }
  uint64_t budget_for(uint64_t quanta) const override { return quanta; }
  uint16_t selector_seen_by_guest(uint16_t sel) const override {
    return static_cast<uint16_t>(linux_selector(sel));
  }
  std::unique_ptr<AddressSpace> new_address_space() override { return std::make_unique<NativeSpace>(); }
  std::unique_ptr<Vcpu> new_vcpu(AddressSpace& space) override {
    auto* s = dynamic_cast<NativeSpace*>(&space);
    if (!s) fail("an address space of another engine");
    return std::make_unique<NativeVcpu>(*s);
  }
};

}  // namespace

std::unique_ptr<Engine> make_native_engine(const EngineOptions&) {
  if (std::string why = native_engine_unavailable(); !why.empty()) throw CpuError("--cpu native: " + why);
  return std::make_unique<NativeEngine>();
}

std::string native_engine_unavailable() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    try {
      HostPages::share_with_runners();
      NativeSpace probe;
      HostPages page(kPageSize);
      // A 32-bit instruction and a gate: the runner can enter 32-bit code.
      static const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xCD, 0x50};
      std::memcpy(page.data(), code, sizeof code);
      probe.map(0x10000, page, 0, kPageSize, kRead | kExec);
      NativeVcpu v(probe);
      Regs r;
      r.eip = 0x10000;
      v.set_regs(r);
      Exit e = v.run(kNoBudget);
      if (e.kind != ExitKind::Gate || v.reg(Reg::Eax) != 42) why = "32-bit guest code does not run in a traced process here";
    } catch (const CpuError& e) {
      why = e.what();
      const std::string prefix = "native CPU engine: ";
      if (why.starts_with(prefix)) why.erase(0, prefix.size());
    }
  });
  return why;
}

}  // namespace quoll::cpu
