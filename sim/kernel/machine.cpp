// Processes, the loader and the scheduler of the stand-in kernel.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "fs/handles.h"
#include "kernel/kernel.h"
#include "kernel/ipc.h"
#include "kernel/ports.h"
#include "util/text.h"

namespace quoll::kernel {

namespace {

constexpr uint32_t kImageAlign = 0x10000;
constexpr uint64_t kQuantumMs = 1;
constexpr int kMaxImportDepth = 16;
// How long the run sleeps at a time while it waits for an interrupt; an
// interrupt by a host signal ends the sleep at once.
constexpr long kInterruptPollNs = 50'000'000;

}  // namespace

// ---------------------------------------------------------------- Process

Process::Process(Machine& m, uint32_t id) : pid(id), machine(m) {}
Process::~Process() {
  // Threads' vcpus run on the memory's address space: they go first.
  threads.clear();
  heap.reset();
  memory.reset();
}

Thread* Process::thread(uint32_t tid) {
  for (auto& t : threads)
    if (t->tid == tid) return t.get();
  return nullptr;
}

const LoadedModule* Process::module_at(uint32_t address) const {
  for (auto& m : modules)
    if (address - m.base < m.image->size_of_image()) return &m;
  return nullptr;
}

const LoadedModule* Process::module_named(std::string_view n) const {
  std::string want = lower(n);
  for (auto& m : modules)
    if (m.name == want) return &m;
  return nullptr;
}

std::string Process::describe(uint32_t address) const {
  const LoadedModule* m = module_at(address);
  if (!m) return hex32(address);
  auto sym = m->image->describe(address - m->base);
  return hex32(address) + " (" + m->name + "!" + (sym ? *sym : hex32(address - m->base)) + ")";
}

std::optional<uint32_t> Process::resolve(std::string_view module, std::string_view symbol) const {
  const LoadedModule* m = module_named(module);
  if (!m) return std::nullopt;
  if (auto e = m->image->find_export(symbol)) return m->base + *e;
  if (auto s = m->image->find_symbol(symbol)) return m->base + *s;
  return std::nullopt;
}

std::optional<uint32_t> Process::resolve_any(std::string_view symbol) const {
  for (auto& m : modules)
    if (auto e = m.image->find_export(symbol)) return m.base + *e;
  for (auto& m : modules)
    if (auto s = m.image->find_symbol(symbol)) return m.base + *s;
  return std::nullopt;
}

Memory& Call::memory() const { return *process.memory; }

std::optional<std::string> Call::string(int i, size_t max_len) const {
  return process.memory->string(word(i), max_len);
}

// ---------------------------------------------------------------- Machine

Machine::Machine(MachineOptions opts) : opts_(std::move(opts)), engine_(cpu::make_engine(opts_.engine)) {
  auto root = fs::Sandbox::open(opts_.root);
  if (!root)
    throw std::runtime_error("the root directory " + opts_.root + " cannot be opened: " +
                             std::string(fs::describe(root.error())));
  sandbox_ = std::make_unique<fs::Sandbox>(std::move(*root));
  register_all_calls(dispatcher_);
  dispatcher_.set_trace_stream(opts_.trace);
}

Machine::~Machine() = default;

std::ostream& Machine::warn() {
  std::ostream& os = opts_.warnings ? *opts_.warnings : std::cerr;
  os << "quoll-run: ";
  return os;
}

Process* Machine::process(uint32_t pid) {
  for (auto& p : procs_)
    if (p->pid == pid) return p.get();
  return nullptr;
}

std::vector<Process*> Machine::processes() {
  std::vector<Process*> r;
  for (auto& p : procs_) r.push_back(p.get());
  return r;
}

std::string Machine::find_module_file(const std::string& name) const {
  namespace fs = std::filesystem;
  for (const auto& dir : opts_.module_dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (lower(e.path().filename().string()) == lower(name) && e.is_regular_file(ec)) return e.path().string();
    }
  }
  return {};
}

void Machine::setup_process_memory(Process& p) {
  p.memory = std::make_unique<Memory>(engine_->new_address_space());
  p.heap = std::make_unique<GuestHeap>(*p.memory);
  // The trap: a read-only page whose first byte ends calls the kernel
  // injects (module entry points, harness calls) when they return to it:
  // the fetch faults there. It reads as zeros (int52_gate looks at the
  // bytes at its return address).
  auto trap = p.memory->allocate(cpu::kPageSize, cpu::kRead, "trap", cpu::kPageSize, kUserLimit - cpu::kPageSize);
  if (!trap) throw LoadError("no room for the kernel's trap page");
  p.trap_address = *trap;
  if (opts_.ports) attach_ports(p, opts_.ports, opts_.debug_port ? *opts_.debug_port : std::cerr);
}

const LoadedModule& Machine::load_module(Process& p, const std::string& name, int depth) {
  if (const LoadedModule* m = p.module_named(name)) return *m;
  if (depth > kMaxImportDepth) throw LoadError(name + ": imports nest too deeply");
  std::string path = find_module_file(name);
  if (path.empty()) {
    std::string dirs;
    for (auto& d : opts_.module_dirs) dirs += (dirs.empty() ? "" : ", ") + d;
    throw LoadError("module " + name + " not found (looked in " + (dirs.empty() ? "no directory" : dirs) + ")");
  }
  load_image(p, path);
  p.modules.back().name = lower(name);
  size_t index = p.modules.size() - 1;
  bind_imports(p, p.modules[index], depth + 1);
  p.init_order.push_back(p.modules[index].name);
  return p.modules[index];
}

void Machine::load_image(Process& p, const std::string& path) {
  std::shared_ptr<const pe::Image> image;
  if (auto it = image_cache_.find(path); it != image_cache_.end()) {
    image = it->second;
  } else {
    image = std::make_shared<const pe::Image>(pe::Image::load_file(path));
    image_cache_[path] = image;
  }
  if (image->machine() != 0x14c) throw LoadError(path + ": not an i386 image");
  std::string name = lower(std::filesystem::path(path).filename().string());
  // Read and write while the image is put in place; the sections' own
  // rights come after.
  auto base = p.memory->allocate(image->size_of_image(), cpu::kRead | cpu::kWrite, name, kImageAlign);
  if (!base) throw LoadError(path + ": no room in the address space for " + std::to_string(image->size_of_image()) +
                             " bytes");
  uint8_t* host = p.memory->host_span(*base, image->size_of_image());
  image->load_into(std::span<uint8_t>(host, image->size_of_image()), *base);
  // Page protections from the section flags; headers read-only.
  if (!p.memory->protect(*base, image->size_of_headers() ? ((image->size_of_headers() + 0xFFF) & ~0xFFFu) : 0x1000,
                         cpu::kRead))
    throw LoadError(path + ": the headers lie outside the image");
  for (const auto& s : image->sections()) {
    uint32_t size = (std::max(s.virtual_size, s.raw_size) + 0xFFF) & ~0xFFFu;
    if (size == 0) continue;
    uint32_t perms = cpu::kRead | (s.writable() ? uint32_t{cpu::kWrite} : 0u) | (s.executable() ? uint32_t{cpu::kExec} : 0u);
    if (!p.memory->protect(*base + s.rva, size, perms))
      throw LoadError(path + ": section " + s.name + " lies outside the image");
  }
  LoadedModule m;
  m.name = name;
  m.base = *base;
  m.image = image;
  p.modules.push_back(std::move(m));
}

void Machine::bind_imports(Process& p, const LoadedModule& importer, int depth) {
  // Copy what we need: loading may grow p.modules and move `importer`.
  std::shared_ptr<const pe::Image> image = importer.image;
  uint32_t base = importer.base;
  std::string who = importer.name;
  for (const auto& imp : image->imports()) {
    const LoadedModule& dep = load_module(p, imp.module, depth);
    std::shared_ptr<const pe::Image> dimg = dep.image;
    uint32_t dbase = dep.base;
    for (const auto& f : imp.funcs) {
      std::optional<uint32_t> rva;
      if (f.by_ordinal) {
        for (const auto& e : dimg->exports())
          if (e.ordinal == f.ordinal) rva = e.rva;
      } else {
        rva = dimg->find_export(f.name);
      }
      if (!rva)
        throw LoadError(who + ": imports " + (f.by_ordinal ? "ordinal " + std::to_string(f.ordinal) : f.name) +
                        " from " + imp.module + ", which does not export it");
      p.memory->write32(base + f.iat_rva, dbase + *rva);
    }
  }
}

uint32_t Machine::build_kexecve(Process& p, const ExecParams& params) {
  // The record, then argv[] and envp[] (null-terminated), then the strings.
  // The record's first word, the kernel's own, holds the size of the block.
  uint32_t nptr = static_cast<uint32_t>(params.argv.size() + 1 + params.envp.size() + 1);
  uint64_t size = sizeof(KEXECVE_PARAM) + 4ull * nptr;
  for (auto& s : params.argv) size += s.size() + 1;
  for (auto& s : params.envp) size += s.size() + 1;
  if (size > (64u << 20)) throw LoadError("arguments and environment are too large");
  auto base = p.memory->allocate(static_cast<uint32_t>(size), cpu::kRead | cpu::kWrite, "kexecve");
  if (!base) throw LoadError("no room for the arguments");
  uint32_t argv = *base + static_cast<uint32_t>(sizeof(KEXECVE_PARAM));
  uint32_t envp = argv + 4 * static_cast<uint32_t>(params.argv.size() + 1);
  uint32_t str = envp + 4 * static_cast<uint32_t>(params.envp.size() + 1);
  auto put = [&](uint32_t slot, const std::string& s) {
    p.memory->write32(slot, str);
    p.memory->write(str, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1));
    str += static_cast<uint32_t>(s.size() + 1);
  };
  for (size_t i = 0; i < params.argv.size(); ++i) put(argv + 4 * static_cast<uint32_t>(i), params.argv[i]);
  for (size_t i = 0; i < params.envp.size(); ++i) put(envp + 4 * static_cast<uint32_t>(i), params.envp[i]);
  KEXECVE_PARAM rec{};
  rec.dwReserved = static_cast<uint32_t>(size);
  rec.nArgc = static_cast<int32_t>(params.argv.size());
  rec.argv = argv;
  rec.envp = envp;
  write_record(*p.memory, *base, rec);
  return *base;
}

Thread& Machine::create_thread(Process& p, uint32_t eip, uint32_t stack_size, std::span<const uint32_t> words) {
  auto t = std::make_unique<Thread>();
  t->tid = next_id();
  t->process = &p;
  stack_size = std::max<uint32_t>((stack_size + 0xFFF) & ~0xFFFu, 0x4000);
  // A page without access right below the stack turns an overflow into a
  // fault instead of a write into whatever lies below.
  auto stack = p.memory->allocate(stack_size, cpu::kRead | cpu::kWrite, "stack", cpu::kPageSize, 0xA0000000,
                                  cpu::kPageSize);
  if (!stack) throw std::runtime_error("no room for a thread stack");
  if (!p.memory->allocate(cpu::kPageSize, 0, "stack guard", cpu::kPageSize, *stack - cpu::kPageSize))
    throw std::runtime_error("no room for a stack guard page");
  t->stack_base = *stack;
  t->stack_size = stack_size;
  uint32_t esp = *stack + stack_size - 16;
  esp -= 4 * static_cast<uint32_t>(words.size());
  for (size_t i = 0; i < words.size(); ++i) p.memory->write32(esp + 4 * static_cast<uint32_t>(i), words[i]);
  cpu::ThreadState first;
  first.regs.esp = esp;
  first.regs.eip = eip;
  t->vcpu = engine_->new_vcpu(p.memory->space());
  t->vcpu->set_state(first);
  Thread& ref = *t;
  p.threads.push_back(std::move(t));
  return ref;
}

Process& Machine::spawn(const std::string& program, ExecParams params) {
  auto owned = std::make_unique<Process>(*this, next_id());
  return spawn_loaded(std::move(owned), program, std::move(params));
}

Process& Machine::spawn_image(std::vector<uint8_t> bytes, const std::string& name, ExecParams params) {
  auto image = std::make_shared<const pe::Image>(pe::Image::parse(std::move(bytes), name));
  image_cache_[name] = image;
  auto owned = std::make_unique<Process>(*this, next_id());
  // The image waits in the cache under its name, where the loader looks.
  Process& p = spawn_loaded(std::move(owned), name, std::move(params));
  image_cache_.erase(name);  // a later execve of the same name reads the file afresh
  return p;
}

Process& Machine::spawn_loaded(std::unique_ptr<Process> owned, const std::string& program, ExecParams params) {
  Process& p = *owned;
  procs_.push_back(std::move(owned));
  if (!first_pid_) first_pid_ = p.pid;
  if (current_) p.parent = current_->process->pid;
  try {
    p.name = std::filesystem::path(program).filename().string();
    setup_process_memory(p);
    load_image(p, program);
    bind_imports(p, p.modules.front(), 0);
    p.kexecve = build_kexecve(p, params);
    const LoadedModule& prog = p.modules.front();
    uint32_t entry = prog.base + prog.image->entry_rva();
    uint32_t ret = p.trap_address;
    Thread& main = create_thread(p, entry, opts_.main_stack_size, std::span<const uint32_t>(&ret, 1));
    // Module entry points run on the first thread, each after the modules
    // it imports (init_order is the order in which binding completed). A
    // spawn from inside a kernel call (execve) runs them when the new
    // process is first scheduled, after the caller's call is done.
    p.inits_pending = true;
    if (!current_) run_module_inits(p, main);
  } catch (...) {
    procs_.pop_back();
    throw;
  }
  return p;
}

Process& Machine::fork_process(Process& parent, Thread& t) {
  auto owned = std::make_unique<Process>(*this, next_id());
  Process& c = *owned;
  c.name = parent.name;
  c.alias = parent.alias;
  c.parent = parent.pid;
  c.memory = std::make_unique<Memory>(engine_->new_address_space());
  c.memory->copy_from(*parent.memory);
  c.heap = std::make_unique<GuestHeap>(*c.memory);
  c.heap->copy_from(*parent.heap);
  c.modules = parent.modules;
  c.init_order = parent.init_order;
  c.trap_address = parent.trap_address;
  c.kexecve = parent.kexecve;
  c.r3_export = parent.r3_export;
  c.r3_registered = parent.r3_registered;
  if (parent.files) {
    // The child holds the parent's open files under the same handles.
    auto files = parent.files->duplicate();
    if (files) c.files = std::make_unique<fs::HandleTable>(std::move(*files));
    else warn() << "process " << parent.pid << ": the forked child starts without open files ("
                << fs::describe(files.error()) << ")\n";
  }
  if (opts_.ports) attach_ports(c, opts_.ports, opts_.debug_port ? *opts_.debug_port : std::cerr);
  // The one thread of the child: the caller's registers, now, with the
  // call's result 0.
  auto th = std::make_unique<Thread>();
  th->tid = next_id();
  th->process = &c;
  th->stack_base = t.stack_base;
  th->stack_size = t.stack_size;
  cpu::ThreadState now = t.vcpu->state();
  now.regs.eax = 0;
  th->vcpu = engine_->new_vcpu(c.memory->space());
  th->vcpu->set_state(now);
  c.threads.push_back(std::move(th));
  procs_.push_back(std::move(owned));
  for (auto& fn : on_fork) fn(parent, c);
  return c;
}

// ---------------------------------------------------------------- scheduling

Thread* Machine::pick_next() {
  // Wake blocked threads whose wait is over.
  for (auto& p : procs_) {
    if (p->exited) continue;
    for (auto& t : p->threads) {
      if (t->state != ThreadState::Blocked || !t->wait) continue;
      if (auto v = t->wait()) resume_pending(*t, *v);
    }
  }
  std::vector<Thread*> all;
  for (auto& p : procs_)
    if (!p->exited)
      for (auto& t : p->threads)
        if (t->state == ThreadState::Runnable) all.push_back(t.get());
  if (all.empty()) return nullptr;
  rr_ = (rr_ + 1) % all.size();
  return all[rr_];
}

void Machine::resume_pending(Thread& t, int32_t result) {
  t.state = ThreadState::Runnable;
  t.wait = nullptr;
  t.deadline.reset();
  t.wait_reason.clear();
  t.waits_for_signal = false;
  Process& p = *t.process;
  if (t.pending_gate) {
    Call c{*this, p, t};
    c.number = t.pending_number;
    c.gate = t.pending_gate;
    c.count = t.pending_count;
    c.eip = t.pending_eip;
    c.args = t.pending_args;
    c.record = t.pending_record;
    c.info = find_call(c.number);
    dispatcher_.trace_completion(c, result);
  }
  if (t.pending_gate == 0x50) {
    uint32_t at = t.pending_record + kScParamResult;
    if (p.memory->valid(at, 4)) p.memory->write32(at, static_cast<uint32_t>(result));
  } else if (t.pending_gate == 0x52) {
    t.vcpu->set_reg(cpu::Reg::Eax, static_cast<uint32_t>(result));
  }
  t.pending_gate = 0;
}

bool Machine::advance_clock() {
  std::optional<uint64_t> next;
  for (auto& p : procs_)
    if (!p->exited)
      for (auto& t : p->threads)
        if (t->state == ThreadState::Blocked && t->deadline && (!next || *t->deadline < *next)) next = t->deadline;
  if (!next) return false;
  clock_ms_ = std::max(clock_ms_, *next);
  return true;
}

void Machine::deadlock_report() {
  std::ostream& os = warn();
  os << "every thread is blocked and nothing is pending on the clock; ending:\n";
  for (auto& p : procs_) {
    if (p->exited) continue;
    for (auto& t : p->threads)
      if (t->state == ThreadState::Blocked)
        os << "  process " << p->pid << " (" << p->name << ") thread " << t->tid << " waits "
           << (t->wait_reason.empty() ? "in a kernel call" : t->wait_reason) << "\n";
  }
  for (auto& p : procs_)
    if (!p->exited) end_process(*p, -1);
}

void Machine::run_slice(Thread& t) {
  Process& p = *t.process;
  current_ = &t;
  slice_over_ = false;
  // Preemption only while other threads are alive: counting the budget
  // costs a call per translated block. A blocked thread counts too: its
  // wait may end while this one runs (a post, a time-out), and a thread
  // that never yields must not keep it waiting for ever.
  const uint64_t quantum = engine_->budget_for(1);
  uint64_t left = p.r3_registered && others_alive(t) ? quantum : cpu::kNoBudget;
  // Set before the last look at interrupts_: a Ctrl-C after that look
  // kicks the vcpu, and a kick that comes while the kernel serves an exit
  // ends the next run at once.
  running_vcpu_.store(t.vcpu.get());
  while (!slice_over_ && t.state == ThreadState::Runnable && !p.exited && !interrupts_.load()) {
    cpu::Exit e = t.vcpu->run(left);
    if (left != cpu::kNoBudget) left -= std::min(left, e.spent);
    switch (e.kind) {
      case cpu::ExitKind::Gate:
        serve_gate(p, t, e);
        break;
      case cpu::ExitKind::Fault:
        on_fault(p, t, e.fault);
        break;
      case cpu::ExitKind::Budget:
        // Still on its way through the scheduler entry: diverting it there
        // again would nest frames without end.
        if (!t.divert_resume && !divert_to_scheduler(t, e.eip)) slice_over_ = true;
        left = quantum;
        break;
      case cpu::ExitKind::Breakpoint:
        if (t.divert_resume && e.eip == t.divert_resume) {
          t.divert_resume = 0;
          set_vcpu_breakpoint(t, e.eip, false);
          // The resumed block runs before the next count, so every slice
          // makes progress.
          if (left != cpu::kNoBudget) left = quantum;
        }
        if (auto it = t.breakpoints.find(e.eip); it != t.breakpoints.end() && it->second(t)) slice_over_ = true;
        break;
      case cpu::ExitKind::PortIo:
        serve_port(p, t, e);
        break;
      case cpu::ExitKind::Step:
      case cpu::ExitKind::Kicked:
      case cpu::ExitKind::Halt:
        slice_over_ = true;
        break;
    }
  }
  running_vcpu_.store(nullptr);
  current_ = nullptr;
  for (Thread* s : stacks_to_release_) release_thread_stack(*s);
  stacks_to_release_.clear();
  for (Process* e : procs_to_release_) release_process(*e);
  procs_to_release_.clear();
}

void Machine::on_fault(Process& p, Thread& t, const cpu::Fault& f) {
  bool fetch = f.kind == cpu::FaultKind::ProtectedFetch || f.kind == cpu::FaultKind::UnmappedFetch;
  if (!fetch || f.address != p.trap_address) {
    report_fault(p, t, f);
    end_process(p, -1);
    return;
  }
  // A return to the trap: the end of an injected call, or of a thread's
  // first function.
  cpu::Regs r = t.vcpu->regs();
  if (!t.frames.empty() && !t.frames.back()->returned) {
    t.frames.back()->returned = true;
    t.frames.back()->regs_at_return = r;
    // Other threads may run before the caller of the injected call takes
    // over again (a nested run); this one must not run on from the trap.
    t.state = ThreadState::Parked;
  } else {
    // A thread's first function returned with nowhere to go: it ends
    // with its result as exit code.
    end_thread(t, static_cast<int32_t>(r.eax));
  }
}

void Machine::serve_port(Process& p, Thread& t, const cpu::Exit& e) {
  if (auto value = port_access(p, e.io)) {
    if (!e.io.write) t.vcpu->complete_port_in(*value);
    return;
  }
  report_fault(p, t, port_fault(e.io, e.eip));
  end_process(p, -1);
}

void Machine::set_breakpoint(Thread& t, uint32_t address, BreakpointFn hit) {
  t.breakpoints[address] = std::move(hit);
  set_vcpu_breakpoint(t, address, true);
}

void Machine::clear_breakpoint(Thread& t, uint32_t address) {
  if (t.breakpoints.erase(address)) set_vcpu_breakpoint(t, address, false);
}

void Machine::set_vcpu_breakpoint(Thread& t, uint32_t address, bool on) {
  // The kernel's own (a diversion's resume address) and the harness's
  // share the vcpu's one breakpoint at an address.
  if (!on && (t.breakpoints.contains(address) || t.divert_resume == address)) return;
  if (t.vcpu) t.vcpu->set_breakpoint(address, on);
}

void Machine::run_module_inits(Process& p, Thread& main) {
  p.inits_pending = false;
  for (const std::string& n : p.init_order) {
    if (p.exited) break;
    const LoadedModule* m = p.module_named(n);
    uint32_t handle = m->base, entry_addr = m->base + m->image->entry_rva();
    call_function(main, entry_addr, std::span<const uint32_t>(&handle, 1));
  }
}

void Machine::interrupt() noexcept {
  interrupts_.fetch_add(1);
  if (cpu::Vcpu* v = running_vcpu_.load()) v->kick();
}

Process* Machine::interrupt_target() {
  Process* target = process(foreground_pid);
  if (!target || target->exited) target = process(first_pid_);
  return target && !target->exited ? target : nullptr;
}

void Machine::handle_interrupts() {
  int n = interrupts_.exchange(0);
  if (n == 0) return;
  Process* target = interrupt_target();
  if (!target) return;
  // The signal of an earlier interrupt is still pending while its bit is set.
  if (pending_interrupt_ && !signal_pending(*target, SIG_INT)) pending_interrupt_ = false;
  if (n == 1 && !pending_interrupt_ && raise_signal(*this, *target, SIG_INT) == RaiseResult::Raised) {
    pending_interrupt_ = true;
    return;
  }
  // A foreground process that the program started ends alone, and its
  // parent goes on and learns its exit code (a shell that ran it); the
  // program itself ends with everything it started.
  if (target->pid != first_pid_) {
    end_process(*target, 130);
    return;
  }
  warn() << "interrupted\n";
  for (auto& q : procs_)
    if (!q->exited) end_process(*q, 130);
}

bool Machine::wait_for_interrupt() {
  if (!opts_.host_interrupts) return false;
  Process* target = interrupt_target();
  if (!target) return false;
  bool pausing = false;
  for (auto& t : target->threads)
    if (t->state == ThreadState::Blocked && t->waits_for_signal) pausing = true;
  if (!pausing) return false;
  console_.flush();
  // The signal handler that counts the interrupt also cuts the sleep short.
  while (!interrupts_.load()) {
    struct timespec ts {0, kInterruptPollNs};
    nanosleep(&ts, nullptr);
  }
  return true;
}

void Machine::yield_current() {
  if (current_) slice_over_ = true;
}

bool Machine::others_alive(const Thread& t) const {
  for (auto& q : procs_)
    if (!q->exited)
      for (auto& th : q->threads)
        if (th.get() != &t && th->state != ThreadState::Exited) return true;
  return false;
}

bool Machine::divert_to_scheduler(Thread& t, uint32_t resume) {
  // A quantum of running code is a millisecond of virtual time, so that
  // time-outs come even while some thread never waits.
  clock_ms_ += kQuantumMs;
  // As the kernel does: the resume address goes on the thread's own stack
  // and the thread continues in the library's scheduler entry, which saves
  // every register and flag and yields with call 4. A thread that cannot be
  // diverted (no entry, no stack) just loses the processor.
  Process& p = *t.process;
  uint32_t entry = p.r3_export.dwSchedEntry;
  if (entry < QUOLL_USER_BASE || !p.module_at(entry)) return false;
  cpu::Regs r = t.vcpu->regs();
  uint32_t esp = r.esp - 4;
  if (!p.memory->valid(esp, 4)) return false;
  p.memory->write32(esp, resume);
  r.esp = esp;
  r.eip = entry;
  t.vcpu->set_regs(r);
  t.divert_resume = resume;
  set_vcpu_breakpoint(t, resume, true);
  return true;
}

void Machine::release_thread_stack(Thread& t) {
  if (t.stack_released || !t.process->memory) return;
  t.stack_released = true;
  Process& p = *t.process;
  p.memory->release(t.stack_base);
  p.memory->release(t.stack_base - cpu::kPageSize);
}

void Machine::release_process(Process& p) {
  if (!opts_.release_exited || !p.memory) return;
  for (auto& t : p.threads) {
    t->vcpu.reset();
    t->frames.clear();
  }
  p.heap.reset();
  p.memory.reset();
}

void Machine::report_fault(Process& p, Thread& t, const cpu::Fault& f) {
  std::ostringstream os;
  os << "process " << p.pid << " (" << p.name << ") thread " << t.tid << " faulted: " << f.detail;
  switch (f.kind) {
    case cpu::FaultKind::UnmappedRead: case cpu::FaultKind::UnmappedWrite:
    case cpu::FaultKind::ProtectedRead: case cpu::FaultKind::ProtectedWrite:
      os << " at address " << hex32(f.address);
      if (const Region* r = p.memory->find(f.address); r && r->perms_at(f.address) == 0 && r->name == "stack guard")
        os << " (stack overflow)";
      break;
    default: break;
  }
  os << ", eip " << p.describe(f.eip);
  p.fault = f;
  p.fault_report = os.str();
  warn() << p.fault_report << "\n";
}

void Machine::end_thread(Thread& t, int32_t code) {
  if (t.state == ThreadState::Exited) return;
  t.state = ThreadState::Exited;
  t.exit_code = code;
  t.wait = nullptr;
  Process& p = *t.process;
  if (&t != p.threads.front().get()) stacks_to_release_.push_back(&t);
  bool any = false;
  for (auto& o : p.threads)
    if (o->state != ThreadState::Exited) any = true;
  if (!any && !p.exited) end_process(p, code);
}

void Machine::end_process(Process& p, int32_t code) {
  if (p.exited) return;
  p.exited = true;
  p.exit_code = code;
  for (auto& t : p.threads) {
    t->state = ThreadState::Exited;
    t->wait = nullptr;
  }
  p.files.reset();  // closes whatever the process left open
  for (auto& fn : on_process_end) fn(p);
  procs_to_release_.push_back(&p);
}

bool Machine::run_until(const std::function<bool()>& done) {
  while (!done()) {
    if (interrupts_.load()) {
      handle_interrupts();
      continue;
    }
    Thread* t = pick_next();
    if (!t) {
      if (advance_clock()) continue;
      if (wait_for_interrupt()) continue;
      bool blocked = false;
      for (auto& p : procs_)
        if (!p->exited)
          for (auto& th : p->threads)
            if (th->state == ThreadState::Blocked) blocked = true;
      if (blocked) deadlock_report();
      for (Process* e : procs_to_release_) release_process(*e);
      procs_to_release_.clear();
      return done();
    }
    if (t->process->inits_pending && t == t->process->threads.front().get()) {
      run_module_inits(*t->process, *t);
      continue;
    }
    run_slice(*t);
  }
  return true;
}

int32_t Machine::run() {
  run_until([this] {
    for (auto& p : procs_)
      if (!p->exited) return false;
    return true;
  });
  console_.flush();
  Process* first = process(first_pid_);
  return first ? first->exit_code : -1;
}

std::optional<uint32_t> Machine::call_function(Thread& t, uint32_t address, std::span<const uint32_t> args,
                                               cpu::Regs* regs) {
  Process& p = *t.process;
  if (p.exited || t.state != ThreadState::Runnable) return std::nullopt;
  auto frame = std::make_unique<Thread::Frame>();
  frame->saved = t.vcpu->state();
  Thread::Frame* f = frame.get();
  t.frames.push_back(std::move(frame));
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
  run_until([&] { return f->returned || p.exited || t.state == ThreadState::Exited; });
  std::optional<uint32_t> result;
  if (f->returned) {
    result = f->regs_at_return.eax;
    if (regs) *regs = f->regs_at_return;
    if (t.state == ThreadState::Parked) t.state = ThreadState::Runnable;
    t.vcpu->set_state(f->saved);
  }
  t.frames.pop_back();
  return result;
}

}  // namespace quoll::kernel
