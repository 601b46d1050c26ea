// The machine: its parts put together, and the lives of processes and
// threads: start, fork, end, and the release of what they held.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "fs/sandbox.h"
#include "kernel/faults.h"
#include "kernel/ipc.h"
#include "kernel/kernel.h"
#include "kernel/ports.h"
#include "util/text.h"

namespace quoll::kernel {

// ---------------------------------------------------------------- Process

Process::Process(Machine& m, uint32_t id) : pid(id), machine(m) {}
Process::~Process() {
  // Threads' vcpus run on the memory's address space: they go first.
  threads.clear();
  // The heap was built over *memory, so it goes before the memory does.
  heap.reset();
  memory.reset();
}

Thread* Process::thread(uint32_t tid) {
  for (auto& t : threads)
    if (t->tid == tid) return t.get();
  return nullptr;
}

// The subtraction is unsigned, so one comparison checks both ends: for a module at 0x10000,
// address 0xF000 gives 0xFFFFF000, which is beyond the image size.
const LoadedModule* Process::module_at(uint32_t address) const {
  for (auto& m : modules)
    if (address - m.base < m.image->size_of_image()) return &m;
  return nullptr;
}

// The loader stores module names in lower case, so lowering the wanted name is enough for a match
// in any case.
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
  return hex32(address) + " (" + printable(m->name) + "!" + (sym ? printable(*sym) : hex32(address - m->base)) + ")";
}

std::optional<uint32_t> Process::resolve(std::string_view module, std::string_view symbol) const {
  const LoadedModule* m = module_named(module);
  if (!m) return std::nullopt;
  if (auto e = m->image->find_export(symbol)) return m->base + *e;
  if (auto s = m->image->find_symbol(symbol)) return m->base + *s;
  return std::nullopt;
}

// Two passes, so that an export of a later module wins over a mere symbol of an earlier one.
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

Machine::Machine(MachineOptions opts)
    : opts_(std::move(opts)),
      engine_(cpu::make_engine(opts_.engine)),
      ipc_(std::make_unique<IpcState>(*this)),
      loader_(opts_, *engine_),
      scheduler_(*this, opts_.clock, opts_.sched_seed),
      injector_(*this) {
  auto root = fs::Sandbox::open(opts_.root);
  if (!root)
    throw std::runtime_error("the root directory " + opts_.root + " cannot be opened: " +
                             std::string(fs::describe(root.error())));
  sandbox_ = std::make_unique<fs::Sandbox>(std::move(*root));
  register_all_calls(dispatcher_);
  dispatcher_.set_trace_stream(opts_.trace);
}

Machine::~Machine() = default;

// Each call starts a new message with the prefix, so a caller takes the stream once per message
// and ends it with a newline.
std::ostream& Machine::warn() {
  if (!warn_os_) {
    warn_buf_ = std::make_unique<PrintableStreambuf>(opts_.warnings ? *opts_.warnings : std::cerr);
    warn_os_ = std::make_unique<std::ostream>(warn_buf_.get());
  }
  *warn_os_ << "quoll-run: ";
  return *warn_os_;
}

void Machine::check_process_limit() {
  size_t alive = 0;
  for (Process* q : procs_.all()) alive += !q->exited;
  if (alive >= opts_.limits.processes)
    throw std::runtime_error(std::to_string(alive) + " processes are alive, the most a run may have");
}

// The limit counts live threads over all processes of the run, not per process.
void Machine::check_thread_limit() {
  size_t alive = 0;
  for (Process* q : procs_.all())
    if (!q->exited)
      for (const auto& t : q->threads) alive += t->state != ThreadState::Exited;
  if (alive >= opts_.limits.threads)
    throw std::runtime_error(std::to_string(alive) + " threads are alive, the most a run may have");
}

Thread& Machine::create_thread(Process& p, uint32_t eip, uint32_t stack_size, std::span<const uint32_t> words) {
  check_thread_limit();
  auto t = std::make_unique<Thread>();
  t->tid = procs_.next_id();
  t->process = &p;
  // Rounded up to 4 KiB pages and at least 16 KiB: 0x5001 becomes 0x6000, 0x1000 becomes 0x4000.
  stack_size = std::max<uint32_t>((stack_size + 0xFFF) & ~0xFFFu, 0x4000);
  // A page without access right below the stack turns an overflow into a
  // fault instead of a write into whatever lies below. Later threads'
  // stacks come from the process's stack arenas, which the engine maps in
  // a few large pieces.
  std::optional<uint32_t> stack;
  if (p.threads.empty()) {
    stack = p.memory->allocate(stack_size, cpu::kRead | cpu::kWrite, "stack", cpu::kPageSize, 0xA0000000,
                               cpu::kPageSize);
    // The stack's allocation left one page free below it, and the search from this hint finds that
    // page. If the guard is refused, for instance at a memory cap, the stack is given back too,
    // and refusal_text still names the cause.
    if (stack && !p.memory->allocate(cpu::kPageSize, cpu::kNone, "stack guard", cpu::kPageSize,
                                     *stack - cpu::kPageSize)) {
      p.memory->release(*stack);
      stack.reset();
    }
  } else {
    stack = p.memory->allocate_stack(stack_size);
  }
  if (!stack) throw std::runtime_error("no thread stack of " + std::to_string(stack_size >> 10) + " KiB: " +
                                       p.memory->refusal_text());
  t->stack_base = *stack;
  t->stack_size = stack_size;
  // The top 16 bytes stay unused and the words go below them, words[0] at esp. A 0x4000-byte stack
  // at 0xA0001000 with one word starts at esp 0xA0004FEC.
  uint32_t esp = *stack + stack_size - 16;
  esp -= 4 * static_cast<uint32_t>(words.size());
  for (size_t i = 0; i < words.size(); ++i) p.memory->write32(esp + 4 * static_cast<uint32_t>(i), words[i]);
  // This is the register state of a vcpu, not the kernel's ThreadState with its Exited value.
  cpu::ThreadState first;
  first.regs.esp = esp;
  first.regs.eip = eip;
  t->vcpu = engine_->new_vcpu(p.memory->space());
  t->vcpu->set_state(first);
  // The vector owns the thread through a pointer, so this reference survives the move and later
  // growth of the vector.
  Thread& ref = *t;
  p.threads.push_back(std::move(t));
  return ref;
}

Process& Machine::spawn(const std::string& program, ExecParams params) {
  auto owned = std::make_unique<Process>(*this, procs_.next_id());
  return spawn_loaded(std::move(owned), program, std::move(params));
}

Process& Machine::spawn_image(std::vector<uint8_t> bytes, const std::string& name, ExecParams params) {
  // The image waits for the loader under its name.
  loader_.hold_image(name, std::make_shared<const pe::Image>(pe::Image::parse(std::move(bytes), name)));
  auto owned = std::make_unique<Process>(*this, procs_.next_id());
  try {
    Process& p = spawn_loaded(std::move(owned), name, std::move(params));
    loader_.forget_image(name);  // a later execve of the same name reads the file afresh
    return p;
  } catch (...) {
    loader_.forget_image(name);
    throw;
  }
}

Process& Machine::spawn_loaded(std::unique_ptr<Process> owned, const std::string& program, ExecParams params) {
  check_process_limit();
  if (Thread* caller = scheduler_.current()) owned->parent = caller->process->pid;
  Process& p = procs_.add(std::move(owned));
  try {
    p.name = std::filesystem::path(program).filename().string();
    loader_.new_memory(p, nullptr);
    loader_.load_program(p, program, params);
    const LoadedModule& prog = p.modules.front();
    uint32_t entry = prog.base + prog.image->entry_rva();
    // The entry point starts as if it had been called: this word is its return address, and
    // returning fetches from the trap page, which faults.
    uint32_t ret = p.trap_address;
    Thread& main = create_thread(p, entry, opts_.limits.main_stack, std::span<const uint32_t>(&ret, 1));
    // Module entry points run on the first thread, each after the modules
    // it imports (init_order is the order in which binding completed). A
    // spawn from inside a kernel call (execve) runs them when the new
    // process is first scheduled, after the caller's call is done.
    p.inits_pending = true;
    if (!scheduler_.current()) injector_.run_module_inits(p, main);
  } catch (...) {
    // The process joined the table before it was loaded, so a failure has to take it out again
    // before the exception goes on.
    procs_.drop_last();
    throw;
  }
  return p;
}

Process& Machine::fork_process(Process& parent, Thread& t) {
  check_process_limit();
  check_thread_limit();
  auto owned = std::make_unique<Process>(*this, procs_.next_id());
  Process& c = *owned;
  c.name = parent.name;
  c.alias = parent.alias;
  c.parent = parent.pid;
  loader_.new_memory(c, &parent);
  // The copied memory has the same layout, so bases, stack addresses and the argument record's
  // address carry over as they are; the images themselves are shared.
  c.modules = parent.modules;
  c.init_order = parent.init_order;
  c.kexecve = parent.kexecve;
  c.r3_export = parent.r3_export;
  c.r3_registered = parent.r3_registered;
  // The child holds the parent's handles under the same numbers.
  auto handles = parent.handles.duplicate();
  if (handles) c.handles = std::move(*handles);
  else warn() << "process " << parent.pid << ": the forked child starts without open files and objects ("
              << fs::describe(handles.error()) << ")\n";
  // The one thread of the child: the caller's registers, now, with the
  // call's result 0.
  auto th = std::make_unique<Thread>();
  th->tid = procs_.next_id();
  th->process = &c;
  th->stack_base = t.stack_base;
  th->stack_size = t.stack_size;
  cpu::ThreadState now = t.vcpu->state();
  now.regs.eax = 0;
  th->vcpu = engine_->new_vcpu(c.memory->space());
  th->vcpu->set_state(now);
  c.threads.push_back(std::move(th));
  // The child joins the table only when complete. If the memory copy throws earlier, owned
  // destroys the child and the table needs no repair.
  procs_.add(std::move(owned));
  ipc_->forked(parent, c);
  return c;
}

void Machine::end_thread(Thread& t, int32_t code) {
  if (t.state == ThreadState::Exited) return;
  t.state = ThreadState::Exited;
  t.exit_code = code;
  t.wait = nullptr;
  Process& p = *t.process;
  // Queued for release_ended rather than freed here. The first thread's stack is not queued and
  // goes with the process's memory.
  if (&t != p.threads.front().get()) stacks_to_release_.push_back(&t);
  bool any = false;
  for (auto& o : p.threads)
    if (o->state != ThreadState::Exited) any = true;
  // The last thread to end gives the process its exit code.
  if (!any && !p.exited) end_process(p, code);
}

void Machine::end_process(Process& p, int32_t code) {
  if (p.exited) return;
  // Set before the handles are released, so a nested call for the same process returns at once.
  p.exited = true;
  p.exit_code = code;
  // Threads are marked directly instead of through end_thread, which would queue their stacks one
  // by one; the process is queued as a whole below.
  for (auto& t : p.threads) {
    t->state = ThreadState::Exited;
    t->wait = nullptr;
  }
  ipc_->release(p);  // every handle closed, files and objects
  procs_to_release_.push_back(&p);
}

// Records and prints the fault but ends nothing; that is left to the caller.
void Machine::report_fault(Process& p, Thread& t, const cpu::Fault& f) {
  p.fault = f;
  FaultReport report = fault_report(p, t, f, opts_.fault_details);
  p.fault_report = report.line;
  warn() << report.line << "\n" << report.details;
}

void Machine::release_ended() {
  // Both queues stay as they are here, so the memory of the last processes can still be read after
  // the run.
  if (opts_.keep_last_at_end && procs_.all_ended()) return;
  // Stacks, then processes, then the reaping: the queues hold plain pointers to threads and
  // processes, so they must be empty before any of these are destroyed.
  for (Thread* s : stacks_to_release_) release_thread_stack(*s);
  stacks_to_release_.clear();
  for (Process* e : procs_to_release_) release_process(*e);
  procs_to_release_.clear();
  if (opts_.release_exited) procs_.reap();
}

void Machine::release_thread_stack(Thread& t) {
  if (t.stack_released || !t.process->memory) return;
  t.stack_released = true;
  Process& p = *t.process;
  // Only stacks carved from an arena are known to release_stack. For a stack with its own region
  // it returns false, and the stack and the guard page below it are released as two regions.
  if (p.memory->release_stack(t.stack_base)) return;
  p.memory->release(t.stack_base);
  p.memory->release(t.stack_base - cpu::kPageSize);
}

void Machine::release_process(Process& p) {
  if (!opts_.release_exited || !p.memory) return;
  // The vcpus run on the memory's address space, so they go first. The Process and Thread objects
  // stay, with their exit codes.
  for (auto& t : p.threads) {
    t->vcpu.reset();
    t->frames.clear();
  }
  p.heap.reset();
  p.memory.reset();
}

// The result is the first process's exit code, or -1 when the table no longer has that process.
int32_t Machine::run() {
  run_until([this] { return procs_.all_ended(); });
  console_.flush();
  Process* first = process(procs_.first_pid());
  return first ? first->exit_code : -1;
}

}  // namespace quoll::kernel
