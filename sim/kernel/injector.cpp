#include "kernel/injector.h"

#include "kernel/kernel.h"

namespace quoll::kernel {

std::optional<uint32_t> Injector::call(Thread& t, uint32_t address, std::span<const uint32_t> args,
                                       cpu::Regs* regs) {
  Process& p = *t.process;
  if (p.exited || t.state != ThreadState::Runnable) return std::nullopt;
  auto f = std::make_shared<Thread::Frame>();
  f->saved = t.vcpu->state();
  t.frames.push_back(f);
  // The table keeps the process (and with it this thread) until the call
  // is over, even if it ends and is collected meanwhile.
  ++p.injected_calls;
  struct Unpin {
    Process& p;
    ~Unpin() { --p.injected_calls; }
  } unpin{p};
  cpu::Regs r = f->saved.regs;
  if (regs) {
    uint32_t esp = r.esp;
    r = *regs;
    r.esp = esp;
  }
  // Leave the interrupted code's stack top alone, then push the arguments
  // and the trap as the return address, as a caller would.
  uint32_t esp = (r.esp - 64) & ~3u;
  esp -= 4 * static_cast<uint32_t>(args.size());
  for (size_t i = 0; i < args.size(); ++i) p.memory->write32(esp + 4 * static_cast<uint32_t>(i), args[i]);
  esp -= 4;
  p.memory->write32(esp, p.trap_address);
  r.esp = esp;
  r.eip = address;
  t.vcpu->set_regs(r);
  // Run this thread until the call returns; other threads run as scheduled.
  m_.run_until([&] { return f->returned || p.exited || t.state == ThreadState::Exited; });
  std::optional<uint32_t> result;
  if (f->returned && t.vcpu) {
    result = f->regs_at_return.eax;
    if (regs) *regs = f->regs_at_return;
    if (t.state == ThreadState::Parked) t.state = ThreadState::Runnable;
    t.vcpu->set_state(f->saved);
  }
  // Gone already when the process ended and its memory was released.
  if (!t.frames.empty() && t.frames.back() == f) t.frames.pop_back();
  return result;
}

void Injector::run_module_inits(Process& p, Thread& main) {
  p.inits_pending = false;
  for (const std::string& n : p.init_order) {
    if (p.exited) break;
    const LoadedModule* mod = p.module_named(n);
    uint32_t handle = mod->base, entry_addr = mod->base + mod->image->entry_rva();
    p.init_running = mod->name;
    call(main, entry_addr, std::span<const uint32_t>(&handle, 1), nullptr);
    p.init_running.clear();
  }
}

void Injector::set_breakpoint(Thread& t, uint32_t address, BreakpointFn hit) {
  t.breakpoints[address] = std::move(hit);
  if (t.vcpu) t.vcpu->set_breakpoint(address, true);
}

void Injector::clear_breakpoint(Thread& t, uint32_t address) {
  if (t.breakpoints.erase(address) && t.vcpu) t.vcpu->set_breakpoint(address, false);
}

}  // namespace quoll::kernel
