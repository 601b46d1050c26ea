// The scheduler and the clock: which thread runs next (round robin over the
// runnable threads of every process), the run loop, in which every exit of a
// thread's vcpu is one case of a switch (a kernel call, a fault or the
// return of an injected call, the end of a quantum, a breakpoint, a port
// access, Ctrl-C), preemption, the virtual clock, and the report of a
// deadlock.
//
// Preemption is deterministic: while another thread is alive, a thread
// runs for one quantum of the engine's budget; then the kernel diverts it
// into the library's scheduler entry, which saves its registers and yields.
// No thread keeps the processor past its quantum: one that is still inside
// the entry, or whose process has no entry, is switched out where it is
// (its registers stay in its vcpu), and one whose stack cannot take the
// resume address faults there, as the push would on a real processor.
// The clock is virtual or real. Virtual: a quantum is a millisecond, and
// the clock moves on by itself only when every thread waits, jumping to the
// earliest deadline, so delays cost no host time and runs repeat exactly.
// Real: the clock is the host's monotonic clock from the start of the run,
// and when every thread waits the run sleeps until the earliest deadline.
// Every such idle wait sleeps in poll on a wake pipe: a host Ctrl-C and a
// debugger's interrupt (kick_running, from another host thread) end it at
// once, so a machine whose threads all wait still answers both.
//
// With a chaos seed, quanta are of random length and a quantum's end falls
// at a random instruction, inside a block as often as not (after the
// budget's end at a block, a counted run of up to 15 instructions): races
// a fixed quantum never meets show up, and the same seed gives the same run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <random>

#include "cpu/engine.h"
#include "fs/sandbox.h"
#include "kernel/process.h"

namespace quoll::kernel {

class Machine;
struct Call;
struct CallResult;

enum class ClockMode { Virtual, Real };

// A kernel call the dispatcher answers at once (Dispatcher::answers_at_once)
// is served inside the vcpu's run where the engine can (GateServer), with
// no exit: the same reading, dispatch, trace and answer as at a gate exit.
class Scheduler final : public cpu::GateServer {
 public:
  Scheduler(Machine& m, ClockMode clock, std::optional<uint64_t> chaos_seed);

  // Runs threads until `done` holds or nothing can run; returns whether done held.
  bool run_until(const std::function<bool()>& done);
  uint64_t now_ms() const;
  bool real_clock() const { return clock_ == ClockMode::Real; }
  // The processor's use in percent (0 to 100) since the last reset or the
  // start of the run, and a new measure from now if `reset`. Real clock:
  // the share of host time spent running threads and serving their calls,
  // against waiting with every thread idle. Virtual clock: always 0.
  int32_t cpu_usage(bool reset);
  // The thread whose slice is running (null between slices).
  Thread* current() const { return current_; }
  // Ends the running slice after the exit being served.
  void end_slice() {
    if (current_) slice_over_ = true;
  }
  // A user's interrupt (Ctrl-C), safe to call from a host signal handler.
  void interrupt() noexcept;
  // Kicks the running vcpu, if any, and ends an idle wait, raising
  // nothing; safe from any host thread and from a signal handler.
  void kick_running() noexcept {
    if (cpu::Vcpu* v = running_vcpu_.load()) v->kick();
    wake();
  }

 private:
  Thread* pick_next();
  void run_slice(Thread& t);
  uint64_t next_quantum();
  std::optional<cpu::Exit> chaos_steps(Thread& t);
  void resume_pending(Thread& t, int32_t result);
  void serve_gate(Process& p, Thread& t, const cpu::Exit& e);
  Answer serve_in_run(cpu::Vcpu& v, const cpu::Exit& gate) override;
  // The call a gate exit brings, from the thread's registers and memory;
  // false when its record or argument block is bad (said, and answered as
  // the kernel answers that, only when `loud`). Not `loud` (inside the run,
  // the exit's eip unknown), also false when the stack does not name the
  // caller.
  bool read_call(Process& p, Thread& t, const cpu::Exit& e, Call& c, bool loud);
  void answer_call(Process& p, Thread& t, Call& c, const CallResult& r);
  // Whether the running slice of `t` goes on after an exit.
  bool slice_goes_on(const Thread& t) const {
    return !slice_over_ && t.state == ThreadState::Runnable && !t.process->exited && !interrupts_.load();
  }
  void serve_port(Process& p, Thread& t, const cpu::Exit& e);
  void on_fault(Process& p, Thread& t, const cpu::Fault& f);
  void preempt(Thread& t, uint32_t at);
  // Where a thread at a quantum's end is, against its last diversion.
  enum class EntryPlace { Outside, Inside, JustBack };
  EntryPlace in_scheduler_entry(Thread& t, uint32_t at);
  bool divert_to_scheduler(Thread& t, uint32_t resume);
  void switch_out();
  bool others_alive(const Thread& t) const;
  bool advance_clock();
  void sleep_until(uint64_t ms);
  bool wait_for_interrupt();
  void wake() noexcept;
  // Sleeps up to `ns` or until woken; whether it was woken.
  bool idle_wait(uint64_t ns);
  bool stop_for_deadlock();
  Process* interrupt_target();
  void handle_interrupts();
  void deadlock_report();
  void list_blocked(std::ostream& os);

  Machine& m_;
  ClockMode clock_;
  uint64_t clock_ms_ = 0;      // the virtual clock
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // The real clock's processor use: time inside slices, and where the
  // current measure began.
  std::chrono::steady_clock::duration busy_{}, busy_at_usage_from_{};
  std::chrono::steady_clock::time_point slice_started_{}, usage_from_ = started_;
  std::optional<std::mt19937_64> chaos_;  // --sched-seed: quanta and stopping points
  size_t rr_ = 0;              // round-robin position
  Thread* current_ = nullptr;
  bool slice_over_ = false;    // the running slice ends after the current exit
  std::atomic<int> interrupts_{0};
  bool pending_interrupt_ = false;  // signal 2 raised and not yet delivered
  std::atomic<cpu::Vcpu*> running_vcpu_{nullptr};
  fs::UniqueFd wake_read_, wake_write_;  // the idle waits' wake pipe (non-blocking)
  bool deadlock_shown_ = false;  // a debugger was shown this deadlock already
};

}  // namespace quoll::kernel
