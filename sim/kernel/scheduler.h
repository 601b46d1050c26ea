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
// A quantum is a millisecond of virtual time. The clock moves on by itself
// only when every thread waits: it jumps to the earliest deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "cpu/engine.h"
#include "kernel/process.h"

namespace quoll::kernel {

class Machine;

class Scheduler {
 public:
  explicit Scheduler(Machine& m) : m_(m) {}

  // Runs threads until `done` holds or nothing can run; returns whether done held.
  bool run_until(const std::function<bool()>& done);
  uint64_t now_ms() const { return clock_ms_; }
  // The thread whose slice is running (null between slices).
  Thread* current() const { return current_; }
  // Ends the running slice after the exit being served.
  void end_slice() {
    if (current_) slice_over_ = true;
  }
  // A user's interrupt (Ctrl-C), safe to call from a host signal handler.
  void interrupt() noexcept;

 private:
  Thread* pick_next();
  void run_slice(Thread& t);
  void resume_pending(Thread& t, int32_t result);
  void serve_gate(Process& p, Thread& t, const cpu::Exit& e);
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
  bool wait_for_interrupt();
  Process* interrupt_target();
  void handle_interrupts();
  void deadlock_report();

  Machine& m_;
  uint64_t clock_ms_ = 0;
  size_t rr_ = 0;              // round-robin position
  Thread* current_ = nullptr;
  bool slice_over_ = false;    // the running slice ends after the current exit
  std::atomic<int> interrupts_{0};
  bool pending_interrupt_ = false;  // signal 2 raised and not yet delivered
  std::atomic<cpu::Vcpu*> running_vcpu_{nullptr};
};

}  // namespace quoll::kernel
