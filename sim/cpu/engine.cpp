#include "cpu/engine.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <sys/mman.h>

#if __has_include("cpu/x87/x87_fixup.h")
#include "cpu/x87/x87_fixup.h"
#define QUOLL_HAVE_X87_FIXUP 1
#endif

namespace quoll::cpu {

struct X87Holder {
#ifdef QUOLL_HAVE_X87_FIXUP
  explicit X87Holder(uc_engine* uc) : fixup(uc) {}
  X87Fixup fixup;
#else
  explicit X87Holder(uc_engine*) {}
#endif
};

namespace {

// Translated code is kept small: one engine per process, many processes.
constexpr size_t kTcgBufferSize = 32u << 20;

uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  uint64_t d = limit & 0xFFFF;
  d |= static_cast<uint64_t>(base & 0xFFFFFF) << 16;
  d |= static_cast<uint64_t>(access) << 40;
  d |= static_cast<uint64_t>((limit >> 16) & 0xF) << 48;
  d |= static_cast<uint64_t>(flags & 0xF) << 52;
  d |= static_cast<uint64_t>(base >> 24) << 56;
  return d;
}

int uc_perms(uint32_t p) {
  int r = 0;
  if (p & kRead) r |= UC_PROT_READ;
  if (p & kWrite) r |= UC_PROT_WRITE;
  if (p & kExec) r |= UC_PROT_EXEC;
  return r;
}

const char* vector_name(uint32_t v) {
  static const char* const names[] = {
      "divide error", "debug exception", "non-maskable interrupt", "breakpoint", "overflow",
      "bound range exceeded", "invalid opcode", "device not available", "double fault",
      "coprocessor segment overrun", "invalid TSS", "segment not present", "stack-segment fault",
      "general protection fault", "page fault", "reserved exception", "x87 floating-point error",
      "alignment check", "machine check", "SIMD floating-point exception"};
  if (v < sizeof names / sizeof names[0]) return names[v];
  if (v < 32) return "reserved exception";
  return "unexpected software interrupt";
}

}  // namespace

struct Engine::Hooks {
  static void interrupt(uc_engine* uc, uint32_t intno, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (e->interrupt_ && intno >= 32 && e->interrupt_(intno)) return;
    Fault f;
    f.kind = FaultKind::CpuException;
    f.vector = intno;
    f.detail = vector_name(intno);
    if (intno >= 32) f.detail += " 0x" + [&] { char b[16]; snprintf(b, sizeof b, "%02x", intno & 0xFFu); return std::string(b); }();
    f.eip = e->eip();
    e->pending_fault_ = f;
    uc_emu_stop(uc);
  }

  static bool invalid_mem(uc_engine* uc, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    auto* e = static_cast<Engine*>(user);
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
    f.eip = f.kind == FaultKind::UnmappedFetch || f.kind == FaultKind::ProtectedFetch
                ? static_cast<uint32_t>(address)
                : e->eip();
    f.detail = describe(f.kind);
    if (!e->pending_fault_) e->pending_fault_ = f;
    (void)uc;
    return false;
  }

  static void code(uc_engine*, uint64_t address, uint32_t, void* user) {
    (*static_cast<CodeFn*>(user))(static_cast<uint32_t>(address));
  }

  static void block(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (e->block_fn_) e->block_fn_(static_cast<uint32_t>(address));
  }

  static uint32_t port_in(uc_engine* uc, uint32_t port, int size, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (e->port_in_) {
      if (auto v = e->port_in_(static_cast<uint16_t>(port), size)) return *v;
    }
    port_fault(e, uc, port, "read from");
    return 0xFFFFFFFF;
  }

  static void port_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (e->port_out_ && e->port_out_(static_cast<uint16_t>(port), size, value)) return;
    port_fault(e, uc, port, "write to");
  }

  static void port_fault(Engine* e, uc_engine* uc, uint32_t port, const char* what) {
    if (e->pending_fault_) return;
    Fault f;
    f.kind = FaultKind::CpuException;
    f.vector = 13;
    char b[64];
    snprintf(b, sizeof b, "%s I/O port 0x%04x, which was not opened to the program", what, port & 0xFFFF);
    f.detail = b;
    f.eip = e->eip();
    e->pending_fault_ = f;
    uc_emu_stop(uc);
  }
};

Context::Context(Context&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    if (ctx_) uc_context_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}
Context::~Context() {
  if (ctx_) uc_context_free(ctx_);
}

void Engine::check(int err, const char* what) {
  if (err != UC_ERR_OK)
    throw CpuError(std::string("CPU emulator: ") + what + ": " + uc_strerror(static_cast<uc_err>(err)));
}

Engine::Engine() {
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "cannot create an engine");
  // From here on the destructor must run on failure: hold the engine.
  try {
    check(uc_ctl_set_tcg_buffer_size(uc_, kTcgBufferSize), "translation buffer size");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Hooks::invalid_mem), this, 1, 0),
          "memory fault hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Hooks::port_in), this, 1, 0, UC_X86_INS_IN),
          "IN hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Hooks::port_out), this, 1, 0, UC_X86_INS_OUT),
          "OUT hook");
    setup_segments();
    reset_fpu();
    x87_ = std::make_unique<X87Holder>(uc_);
  } catch (...) {
    uc_close(uc_);
    throw;
  }
}

Engine::~Engine() {
  x87_.reset();
  if (uc_) uc_close(uc_);
}

void Engine::setup_segments() {
  // A flat 4 GiB code and data segment, ring 0 so that the library's own
  // segment loads and the kernel gates need no privilege changes.
  static uint64_t gdt[16] = {};
  gdt[kCodeSelector >> 3] = descriptor(0, 0xFFFFF, 0x9B, 0xC);
  gdt[kDataSelector >> 3] = descriptor(0, 0xFFFFF, 0x93, 0xC);
  check(uc_mem_map(uc_, kGdtAddress, kPageSize, UC_PROT_READ), "GDT page");
  check(uc_mem_write(uc_, kGdtAddress, gdt, sizeof gdt), "GDT contents");
  uc_x86_mmr gdtr = {};
  gdtr.base = kGdtAddress;
  gdtr.limit = sizeof gdt - 1;
  check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
  int sels[] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
  for (int r : sels) {
    uint32_t v = r == UC_X86_REG_CS ? kCodeSelector : kDataSelector;
    check(uc_reg_write(uc_, r, &v), "segment register");
  }
}

void Engine::reset_fpu() {
#ifdef QUOLL_HAVE_X87_FIXUP
  reset_fpu_state(uc_);
#else
  uint32_t cw = 0x037F, sw = 0, tag = 0xFFFF, mxcsr = 0x1F80;
  check(uc_reg_write(uc_, UC_X86_REG_FPCW, &cw), "x87 control word");
  check(uc_reg_write(uc_, UC_X86_REG_FPSW, &sw), "x87 status word");
  check(uc_reg_write(uc_, UC_X86_REG_FPTAG, &tag), "x87 tag word");
  check(uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr), "MXCSR");
#endif
}

void Engine::map(uint32_t base, uint32_t size, uint32_t perms, void* host) {
  check(uc_mem_map_ptr(uc_, base, size, uc_perms(perms), host), "map guest memory");
}

void Engine::unmap(uint32_t base, uint32_t size) {
  check(uc_mem_unmap(uc_, base, size), "unmap guest memory");
}

void Engine::protect(uint32_t base, uint32_t size, uint32_t perms) {
  check(uc_mem_protect(uc_, base, size, uc_perms(perms)), "protect guest memory");
}

uint32_t Engine::reg(int r) const {
  uint32_t v = 0;
  check(uc_reg_read(uc_, r, &v), "read register");
  return v;
}

void Engine::set_reg(int r, uint32_t v) { check(uc_reg_write(uc_, r, &v), "write register"); }

uint32_t Engine::eip() const { return reg(UC_X86_REG_EIP); }
uint32_t Engine::eax() const { return reg(UC_X86_REG_EAX); }
uint32_t Engine::ebx() const { return reg(UC_X86_REG_EBX); }
uint32_t Engine::esp() const { return reg(UC_X86_REG_ESP); }
void Engine::set_eax(uint32_t v) { set_reg(UC_X86_REG_EAX, v); }
void Engine::set_reg_esp_eip(uint32_t esp, uint32_t eip) {
  set_reg(UC_X86_REG_ESP, esp);
  set_reg(UC_X86_REG_EIP, eip);
}
void Engine::set_eip(uint32_t v) { set_reg(UC_X86_REG_EIP, v); }

namespace {
constexpr int kGprIds[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                           UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                           UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
constexpr int kSegIds[] = {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES,
                           UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS};
}  // namespace

Regs Engine::regs() const {
  Regs r;
  uint32_t v[10];
  void* ptrs[10];
  for (int i = 0; i < 10; ++i) ptrs[i] = &v[i];
  check(uc_reg_read_batch(uc_, const_cast<int*>(kGprIds), ptrs, 10), "read registers");
  r.eax = v[0]; r.ebx = v[1]; r.ecx = v[2]; r.edx = v[3];
  r.esi = v[4]; r.edi = v[5]; r.ebp = v[6]; r.esp = v[7];
  r.eip = v[8]; r.eflags = v[9];
  uint32_t s[6] = {};
  void* sp[6];
  for (int i = 0; i < 6; ++i) sp[i] = &s[i];
  check(uc_reg_read_batch(uc_, const_cast<int*>(kSegIds), sp, 6), "read segment registers");
  r.cs = static_cast<uint16_t>(s[0]); r.ds = static_cast<uint16_t>(s[1]);
  r.es = static_cast<uint16_t>(s[2]); r.fs = static_cast<uint16_t>(s[3]);
  r.gs = static_cast<uint16_t>(s[4]); r.ss = static_cast<uint16_t>(s[5]);
  return r;
}

void Engine::set_regs(const Regs& r) {
  uint32_t v[10] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, r.eflags};
  void* ptrs[10];
  for (int i = 0; i < 10; ++i) ptrs[i] = &v[i];
  check(uc_reg_write_batch(uc_, const_cast<int*>(kGprIds), ptrs, 10), "write registers");
  uint32_t s[6] = {r.cs, r.ds, r.es, r.fs, r.gs, r.ss};
  for (int i = 0; i < 6; ++i) check(uc_reg_write(uc_, kSegIds[i], &s[i]), "write segment register");
}

Context Engine::save() const {
  Context c;
  save(c);
  return c;
}

void Engine::save(Context& into) const {
  if (!into.ctx_) check(uc_context_alloc(uc_, &into.ctx_), "allocate CPU context");
  check(uc_context_save(uc_, into.ctx_), "save CPU context");
}

void Engine::restore(const Context& from) {
  if (!from.ctx_) throw CpuError("CPU emulator: restore of an empty context");
  check(uc_context_restore(uc_, from.ctx_), "restore CPU context");
}

void Engine::add_code_hook(uint32_t address, CodeFn fn) {
  code_fns_.push_back(std::make_unique<CodeFn>(std::move(fn)));
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::code), code_fns_.back().get(),
                    address, address),
        "code hook");
}

void Engine::set_block_hook(std::function<void(uint32_t)> fn) {
  block_fn_ = std::move(fn);
  if (block_hook_) return;
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0), "block hook");
  block_hook_ = h;
  flush_code();  // blocks translated before the hook existed would not call it
}

void Engine::clear_block_hook() {
  if (!block_hook_) return;
  check(uc_hook_del(uc_, block_hook_), "remove block hook");
  block_hook_ = 0;
  block_fn_ = nullptr;
  flush_code();
}

void Engine::set_port_handlers(PortInFn in, PortOutFn out) {
  port_in_ = std::move(in);
  port_out_ = std::move(out);
}

void Engine::fix_x87(std::span<const uint8_t> code, uint32_t base) {
#ifdef QUOLL_HAVE_X87_FIXUP
  auto sites = find_x87_sites(code, base);
  x87_->fixup.add_sites(sites);
#else
  (void)code;
  (void)base;
#endif
}

void Engine::flush_code() { check(uc_ctl_flush_tb(uc_), "flush translated code"); }

RunResult Engine::run(uint32_t eip) {
  pending_fault_.reset();
  uc_err err = uc_emu_start(uc_, eip, 0, 0, 0);
#ifdef QUOLL_HAVE_X87_FIXUP
  x87_->fixup.rethrow_if_failed();
#endif
  RunResult r;
  if (pending_fault_) {
    r.kind = StopKind::Fault;
    r.fault = *pending_fault_;
    return r;
  }
  if (err == UC_ERR_OK) return r;
  r.kind = StopKind::Fault;
  r.fault.eip = this->eip();
  switch (err) {
    case UC_ERR_INSN_INVALID: r.fault.kind = FaultKind::InvalidInstruction; break;
    case UC_ERR_READ_UNMAPPED: r.fault.kind = FaultKind::UnmappedRead; break;
    case UC_ERR_WRITE_UNMAPPED: r.fault.kind = FaultKind::UnmappedWrite; break;
    case UC_ERR_FETCH_UNMAPPED: r.fault.kind = FaultKind::UnmappedFetch; break;
    case UC_ERR_READ_PROT: r.fault.kind = FaultKind::ProtectedRead; break;
    case UC_ERR_WRITE_PROT: r.fault.kind = FaultKind::ProtectedWrite; break;
    case UC_ERR_FETCH_PROT: r.fault.kind = FaultKind::ProtectedFetch; break;
    default: r.fault.kind = FaultKind::Other; break;
  }
  r.fault.detail = r.fault.kind == FaultKind::Other ? uc_strerror(err) : describe(r.fault.kind);
  return r;
}

void Engine::stop() { check(uc_emu_stop(uc_), "stop engine"); }
void Engine::stop_async() noexcept { (void)uc_emu_stop(uc_); }

std::string describe(FaultKind k) {
  switch (k) {
    case FaultKind::UnmappedRead: return "read of unmapped memory";
    case FaultKind::UnmappedWrite: return "write to unmapped memory";
    case FaultKind::UnmappedFetch: return "execution of unmapped memory";
    case FaultKind::ProtectedRead: return "read of protected memory";
    case FaultKind::ProtectedWrite: return "write to read-only memory";
    case FaultKind::ProtectedFetch: return "execution of non-executable memory";
    case FaultKind::InvalidInstruction: return "invalid instruction";
    case FaultKind::CpuException: return "processor exception";
    case FaultKind::Other: return "emulator error";
  }
  return "fault";
}

}  // namespace quoll::cpu
