#include "kernel/scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernel/faults.h"
#include "kernel/ipc.h"
#include "kernel/kernel.h"
#include "kernel/ports.h"

namespace quoll::kernel {

namespace {

constexpr uint64_t kQuantumMs = 1;
// What a thread may spend in the scheduler entry per diversion, in the
// engine's budget units (translated blocks): the library's entry needs a
// few dozen to save, yield and restore.
constexpr uint64_t kEntryAllowance = 256;
// How long the run sleeps at a time while it waits for an interrupt; an
// interrupt or a debugger ends the sleep at once through the wake pipe.
constexpr long kInterruptPollNs = 50'000'000;
// With a chaos seed: instructions run past a quantum's end, fewer than
// this (the budget ends at a block's start; they carry the stop into it).
constexpr uint64_t kChaosMaxSteps = 16;

}  // namespace

Scheduler::Scheduler(Machine& m, ClockMode clock, std::optional<uint64_t> chaos_seed) : m_(m), clock_(clock) {
  if (chaos_seed) chaos_.emplace(*chaos_seed);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("the scheduler's wake pipe: ") + std::strerror(errno));
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
}

uint64_t Scheduler::now_ms() const {
  if (clock_ == ClockMode::Virtual) return clock_ms_;
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now() - started_).count());
}

uint64_t Scheduler::next_quantum() {
  // A chaos quantum is from one block to twice the fixed one, so that a run
  // switches threads about as often as without the seed. The generator's
  // output is fixed by the C++ standard: a seed replays on every host.
  uint64_t q = m_.engine_->budget_for(1);
  if (!chaos_) return q;
  return 1 + (*chaos_)() % (2 * q);
}

std::optional<cpu::Exit> Scheduler::chaos_steps(Thread& t) {
  uint64_t n = (*chaos_)() % kChaosMaxSteps;
  if (n == 0) return std::nullopt;
  cpu::Exit e = t.vcpu->run_instructions(n);
  if (e.kind != cpu::ExitKind::Step) return e;
  return std::nullopt;
}

bool Scheduler::run_until(const std::function<bool()>& done) {
  while (!done()) {
    if (interrupts_.load()) {
      handle_interrupts();
      continue;
    }
    Thread* t = pick_next();
    if (!t) {
      // Every thread waits: a debugger's interrupt is served here, as no
      // slice runs to serve it.
      if (m_.debug_ && m_.debug_->idle()) continue;
      if (advance_clock()) continue;
      if (wait_for_interrupt()) continue;
      if (m_.procs_.any_live_thread([](Thread& th) { return th.state == ThreadState::Blocked; })) {
        if (stop_for_deadlock()) continue;
        deadlock_report();
      }
      m_.release_ended();
      return done();
    }
    if (t->process->inits_pending && t == t->process->threads.front().get()) {
      m_.injector_.run_module_inits(*t->process, *t);
      continue;
    }
    deadlock_shown_ = false;
    if (m_.debug_) m_.debug_->before_slice(*t);
    run_slice(*t);
  }
  return true;
}

Thread* Scheduler::pick_next() {
  // Wake blocked threads whose wait is over.
  m_.procs_.each_live_thread([this](Thread& t) {
    if (t.state != ThreadState::Blocked || !t.wait) return;
    if (auto v = t.wait()) resume_pending(t, *v);
  });
  std::vector<Thread*> all;
  m_.procs_.each_live_thread([&](Thread& t) {
    if (t.state == ThreadState::Runnable) all.push_back(&t);
  });
  if (all.empty()) return nullptr;
  rr_ = (rr_ + 1) % all.size();
  return all[rr_];
}

void Scheduler::resume_pending(Thread& t, int32_t result) {
  t.state = ThreadState::Runnable;
  t.wait = nullptr;
  t.deadline.reset();
  t.wait_reason.clear();
  t.waits_for_signal = false;
  Process& p = *t.process;
  if (!t.pending) return;
  const Thread::PendingCall pc = *std::exchange(t.pending, std::nullopt);
  Call c{m_, p, t};
  c.number = pc.number;
  c.gate = pc.gate;
  c.count = pc.count;
  c.eip = pc.eip;
  c.args = pc.args;
  c.record = pc.record;
  c.info = find_call(c.number);
  m_.dispatcher_.trace_completion(c, result);
  if (pc.gate == 0x50) {
    uint32_t at = pc.record + kScParamResult;
    if (p.memory->valid(at, 4)) p.memory->write32(at, static_cast<uint32_t>(result));
  } else if (pc.gate == 0x52) {
    t.vcpu->set_reg(cpu::Reg::Eax, static_cast<uint32_t>(result));
  }
}

void Scheduler::run_slice(Thread& t) {
  Process& p = *t.process;
  current_ = &t;
  slice_over_ = false;
  if (clock_ == ClockMode::Real) slice_started_ = std::chrono::steady_clock::now();
  // Preemption only while other threads are alive: counting the budget
  // costs a call per translated block. A blocked thread counts too: its
  // wait may end while this one runs (a post, a time-out), and a thread
  // that never yields must not keep it waiting for ever. Whether the
  // process registered a scheduler entry does not matter: one that has
  // none yet (a module's entry point, a program before its start-up) is
  // switched out where it is.
  uint64_t left = others_alive(t) ? next_quantum() : cpu::kNoBudget;
  // Set before the last look at interrupts_: a Ctrl-C after that look
  // kicks the vcpu, and a kick that comes while the kernel serves an exit
  // ends the next run at once.
  running_vcpu_.store(t.vcpu.get());
  t.vcpu->set_gate_server(this);
  // An exit the chaos steps met, served before the vcpu runs on.
  std::optional<cpu::Exit> carried;
  while (slice_goes_on(t)) {
    // A debugger's step runs one instruction; no debugger, no cost but this test.
    const bool stepping = !carried && m_.debug_ && m_.debug_->stepping(t);
    cpu::Exit e = carried ? *std::exchange(carried, std::nullopt) : stepping ? t.vcpu->step() : t.vcpu->run(left);
    if (left != cpu::kNoBudget) left -= std::min(left, e.spent);
    switch (e.kind) {
      case cpu::ExitKind::Gate:
        serve_gate(p, t, e);
        break;
      case cpu::ExitKind::Served:
        break;  // answered inside the run; the loop looks again
      case cpu::ExitKind::Fault:
        on_fault(p, t, e.fault);
        break;
      case cpu::ExitKind::Budget: {
        uint32_t at = e.eip;
        if (chaos_) {
          // The quantum ends a few instructions on, inside the block as
          // likely as not; an exit on the way is served first, and the
          // spent budget ends the quantum at the next block.
          if ((carried = chaos_steps(t))) break;
          at = t.vcpu->reg(cpu::Reg::Eip);
        }
        preempt(t, at);
        left = next_quantum();
        break;
      }
      case cpu::ExitKind::Breakpoint:
        if (auto it = t.breakpoints.find(e.eip); it != t.breakpoints.end() && it->second(t)) slice_over_ = true;
        break;
      case cpu::ExitKind::PortIo:
        serve_port(p, t, e);
        break;
      case cpu::ExitKind::Step:
        if (!stepping) slice_over_ = true;
        break;
      case cpu::ExitKind::Watchpoint:
        if (m_.debug_) m_.debug_->watched(t, e);
        break;
      case cpu::ExitKind::Kicked:
        if (m_.debug_) m_.debug_->kicked(t);
        slice_over_ = true;
        break;
    }
    if (stepping && e.kind != cpu::ExitKind::Fault && e.kind != cpu::ExitKind::Breakpoint &&
        e.kind != cpu::ExitKind::Kicked && e.kind != cpu::ExitKind::Watchpoint && !p.exited && t.state != ThreadState::Exited)
      m_.debug_->stepped(t);
  }
  running_vcpu_.store(nullptr);
  current_ = nullptr;
  if (clock_ == ClockMode::Real) busy_ += std::chrono::steady_clock::now() - slice_started_;
  m_.release_ended();
}

int32_t Scheduler::cpu_usage(bool reset) {
  // Virtual time is not host time: the clock stands still while a lone
  // thread runs and jumps while all wait, so no share of it is measured.
  if (clock_ == ClockMode::Virtual) return 0;
  using namespace std::chrono;
  steady_clock::time_point now = steady_clock::now();
  steady_clock::duration busy = busy_ + (current_ ? now - slice_started_ : steady_clock::duration{});
  auto elapsed = duration_cast<nanoseconds>(now - usage_from_).count();
  auto ran = duration_cast<nanoseconds>(busy - busy_at_usage_from_).count();
  int32_t percent = elapsed > 0 ? static_cast<int32_t>(std::min<int64_t>(100, ran * 100 / elapsed)) : 100;
  if (reset) {
    usage_from_ = now;
    busy_at_usage_from_ = busy;
  }
  return percent;
}

void Scheduler::on_fault(Process& p, Thread& t, const cpu::Fault& f) {
  bool fetch = f.kind == cpu::FaultKind::ProtectedFetch || f.kind == cpu::FaultKind::UnmappedFetch;
  if (!fetch || f.address != p.trap_address) {
    if (m_.debug_) m_.debug_->faulted(t, f);
    m_.report_fault(p, t, f);
    m_.end_process(p, -1);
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
    m_.end_thread(t, static_cast<int32_t>(r.eax));
  }
}

void Scheduler::serve_port(Process& p, Thread& t, const cpu::Exit& e) {
  if (auto value = port_access(p, e.io)) {
    if (!e.io.write) t.vcpu->complete_port_in(*value);
    return;
  }
  m_.report_fault(p, t, port_fault(e.io, e.eip));
  m_.end_process(p, -1);
}

bool Scheduler::others_alive(const Thread& t) const {
  return m_.procs_.any_live_thread([&](Thread& th) { return &th != &t && th.state != ThreadState::Exited; });
}

void Scheduler::preempt(Thread& t, uint32_t at) {
  // A quantum of running code is a millisecond of virtual time, so that
  // time-outs come even while some thread never waits.
  clock_ms_ += kQuantumMs;
  switch (in_scheduler_entry(t, at)) {
    case EntryPlace::Inside:
      // Never a second diversion: the entry keeps the processor while its
      // allowance lasts (however short the quantum, the library's entry
      // gets through to its yield and back), then the thread is switched
      // out where it is; an entry that never returns is just a thread
      // that spins.
      if (t.diverted->spare_quanta > 0) --t.diverted->spare_quanta;
      else switch_out();
      return;
    case EntryPlace::JustBack:
      // Back at the resume address before the block there ran: it runs
      // now, so that the thread's own code goes on between any two
      // diversions.
      t.diverted.reset();
      return;
    case EntryPlace::Outside:
      t.diverted.reset();
      if (!divert_to_scheduler(t, at) && !t.process->exited) switch_out();
      return;
  }
}

void Scheduler::switch_out() {
  // Nothing to save: the engine keeps the thread where its quantum ended,
  // before the block it had not run, and its next slice starts there.
  slice_over_ = true;
}

Scheduler::EntryPlace Scheduler::in_scheduler_entry(Thread& t, uint32_t at) {
  if (!t.diverted) return EntryPlace::Outside;
  const Thread::Diversion& d = *t.diverted;
  Process& p = *t.process;
  uint32_t esp = t.vcpu->reg(cpu::Reg::Esp);
  uint32_t slot = d.esp - 4;
  // Below the pushed resume address, which is still in its slot: the
  // entry has not returned.
  if (esp < d.esp && p.memory->valid(slot, 4) && p.memory->read32(slot) == d.resume) return EntryPlace::Inside;
  return at == d.resume && esp == d.esp ? EntryPlace::JustBack : EntryPlace::Outside;
}

bool Scheduler::divert_to_scheduler(Thread& t, uint32_t resume) {
  // As the kernel does: the resume address goes on the thread's own stack
  // and the thread continues in the library's scheduler entry, which saves
  // every register and flag and yields with call 4. A process without an
  // entry has its threads switched out where they are.
  Process& p = *t.process;
  uint32_t entry = p.r3_export.dwSchedEntry;
  if (entry < QUOLL_USER_BASE || !p.module_at(entry)) return false;
  cpu::Regs r = t.vcpu->regs();
  uint32_t esp = r.esp - 4;
  if (!p.memory->allows(esp, 4, cpu::kWrite)) {
    // Nowhere to push: the thread faults on the push, like any stack fault.
    cpu::Fault f;
    f.kind = p.memory->valid(esp, 4) ? cpu::FaultKind::ProtectedWrite : cpu::FaultKind::UnmappedWrite;
    f.address = esp;
    f.eip = resume;
    f.detail = cpu::describe(f.kind);
    m_.report_fault(p, t, f);
    m_.end_process(p, -1);
    return false;
  }
  p.memory->write32(esp, resume);
  r.esp = esp;
  r.eip = entry;
  t.vcpu->set_regs(r);
  uint64_t quantum = m_.engine_->budget_for(1);
  t.diverted = Thread::Diversion{resume, r.esp + 4, (kEntryAllowance + quantum - 1) / quantum};
  return true;
}

bool Scheduler::advance_clock() {
  std::optional<uint64_t> next;
  m_.procs_.each_live_thread([&](Thread& t) {
    if (t.state == ThreadState::Blocked && t.deadline && (!next || *t.deadline < *next)) next = t.deadline;
  });
  if (!next) return false;
  if (clock_ == ClockMode::Real) sleep_until(*next);
  else clock_ms_ = std::max(clock_ms_, *next);
  return true;
}

void Scheduler::sleep_until(uint64_t ms) {
  // Every thread waits: the run sleeps (never spins) until the earliest
  // deadline, or until an interrupt or a debugger wakes it.
  m_.console_.flush();
  while (!interrupts_.load()) {
    uint64_t now = now_ms();
    if (now >= ms) return;
    if (idle_wait(std::min<uint64_t>((ms - now) * 1'000'000, kInterruptPollNs))) return;
  }
}

void Scheduler::wake() noexcept {
  // A full pipe already holds a wake-up: the write may fail unseen. Called
  // from a signal handler too: errno stays the interrupted code's.
  int saved = errno;
  char b = 1;
  ssize_t n = write(wake_write_.get(), &b, 1);
  (void)n;
  errno = saved;
}

bool Scheduler::idle_wait(uint64_t ns) {
  pollfd pf{wake_read_.get(), POLLIN, 0};
  struct timespec ts {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  int r = ppoll(&pf, 1, &ts, nullptr);
  if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("the scheduler's idle wait: ") + std::strerror(errno));
  if (r <= 0) return false;
  char drain[64];
  while (read(wake_read_.get(), drain, sizeof drain) > 0) {
  }
  return true;
}

void Scheduler::list_blocked(std::ostream& os) {
  m_.procs_.each_live_thread([&](Thread& t) {
    if (t.state == ThreadState::Blocked)
      os << "  process " << t.process->pid << " (" << printable(t.process->name) << ") thread " << t.tid << " waits "
         << (t.wait_reason.empty() ? "in a kernel call" : printable(t.wait_reason)) << "\n";
  });
}

bool Scheduler::stop_for_deadlock() {
  // With a debugger attached a deadlock is shown to it before the run
  // ends: the user looks at the waiting threads where they wait. Once per
  // deadlock: when the debugger lets the machine go on and still nothing
  // can run, the run ends as without one.
  if (!m_.debug_ || !m_.debug_->attached() || deadlock_shown_) return false;
  Thread* first = nullptr;
  m_.procs_.each_live_thread([&](Thread& t) {
    if (!first && t.state == ThreadState::Blocked) first = &t;
  });
  if (!first) return false;
  deadlock_shown_ = true;
  std::ostream& os = m_.warn();
  os << "every thread is blocked and nothing is pending on the clock; stopped for GDB (continuing ends the run):\n";
  list_blocked(os);
  m_.debug_->deadlocked(*first);
  return true;
}

void Scheduler::deadlock_report() {
  std::ostream& os = m_.warn();
  os << "every thread is blocked and nothing is pending on the clock; ending:\n";
  list_blocked(os);
  for (Process* p : m_.procs_.all())
    if (!p->exited) m_.end_process(*p, -1);
}

void Scheduler::interrupt() noexcept {
  interrupts_.fetch_add(1);
  kick_running();
}

Process* Scheduler::interrupt_target() {
  Process* target = m_.process(m_.foreground_pid_);
  if (!target || target->exited) target = m_.process(m_.procs_.first_pid());
  return target && !target->exited ? target : nullptr;
}

void Scheduler::handle_interrupts() {
  int n = interrupts_.exchange(0);
  if (n == 0) return;
  Process* target = interrupt_target();
  if (!target) return;
  // The signal of an earlier interrupt is still pending while its bit is set.
  if (pending_interrupt_ && !signal_pending(*target, SIG_INT)) pending_interrupt_ = false;
  if (n == 1 && !pending_interrupt_ && raise_signal(m_, *target, SIG_INT) == RaiseResult::Raised) {
    pending_interrupt_ = true;
    return;
  }
  // A foreground process that the program started ends alone, and its
  // parent goes on and learns its exit code (a shell that ran it); the
  // program itself ends with everything it started.
  if (target->pid != m_.procs_.first_pid()) {
    m_.end_process(*target, 130);
    return;
  }
  m_.warn() << "interrupted\n";
  for (Process* q : m_.procs_.all())
    if (!q->exited) m_.end_process(*q, 130);
}

bool Scheduler::wait_for_interrupt() {
  if (!m_.opts_.host_interrupts) return false;
  Process* target = interrupt_target();
  if (!target) return false;
  bool pausing = false;
  for (auto& t : target->threads)
    if (t->state == ThreadState::Blocked && t->waits_for_signal) pausing = true;
  if (!pausing) return false;
  m_.console_.flush();
  // The interrupt (or a debugger) writes the wake pipe and ends the sleep.
  while (!interrupts_.load())
    if (idle_wait(kInterruptPollNs)) break;
  return true;
}

}  // namespace quoll::kernel
