// The stand-in kernel: the kernel-call dispatcher that serves gates 0x50
// and 0x52, the machine's options and the machine, whose parts (loader,
// process table, scheduler, fault reports, call injection) have headers of
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "cpu/engine.h"
#include "kernel/calls.h"
#include "kernel/heap.h"
#include "kernel/injector.h"
#include "kernel/loader.h"
#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/process_table.h"
#include "kernel/records.h"
#include "kernel/scheduler.h"
#include "pe/pe_image.h"
#include "util/text.h"

namespace quoll::fs {
class Sandbox;
}  // namespace quoll::fs

namespace quoll::kernel {

class Machine;
class Process;
class Thread;
struct IpcState;

// A load failure: a module or program that cannot be loaded or bound.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a handler makes of a call.
struct CallResult {
  enum class Kind {
    Value,     // write `value` as the call's result and continue
    NoResult,  // leave the result untouched (gate 0x50: nResult stays as it is)
    Block,     // the thread waits; Thread::wait decides when and with what result
    Gone,      // the calling thread or process has ended
  };
  Kind kind = Kind::Value;
  int32_t value = 0;
  static CallResult of(int32_t v) { return {Kind::Value, v}; }
  static CallResult failure() { return {Kind::Value, -1}; }
  static CallResult none() { return {Kind::NoResult, 0}; }
  static CallResult block() { return {Kind::Block, 0}; }
  static CallResult gone() { return {Kind::Gone, 0}; }
};

// One kernel call as it arrived.
struct Call {
  Machine& machine;
  Process& process;
  Thread& thread;
  const CallInfo* info = nullptr;   // null for an unknown number
  uint32_t number = 0;
  int gate = 0;                     // 0x50 or 0x52
  uint32_t count = 0;               // gate 0x52: the count in EAX
  uint32_t eip = 0;                 // return address of the gate's int instruction
  std::array<uint32_t, 5> args{};   // argument words (gate 0x50: args[0] = dwParam)
  uint32_t record = 0;              // gate 0x50: address of the SC_PARAM record

  uint32_t word(int i) const { return args[static_cast<size_t>(i)]; }
  int32_t integer(int i) const { return static_cast<int32_t>(args[static_cast<size_t>(i)]); }
  Memory& memory() const;
  // A guest string argument; nullopt if the pointer is bad or the text too long.
  std::optional<std::string> string(int i, size_t max_len = 4096) const;
};

using Handler = CallResult (*)(Call&);

// One entry of the trace: what reached the kernel and what it answered.
struct TraceEntry {
  uint32_t pid = 0, tid = 0, eip = 0;
  uint32_t number = 0;
  int gate = 0;
  uint32_t count = 0;
  std::array<uint32_t, 5> args{};
  int argc = 0;
  bool has_result = false;
  int32_t result = 0;
};

// Replaces the kernel's answer to a call (tests). Returning nullopt lets the
// kernel serve the call as usual.
using Override = std::function<std::optional<CallResult>(Call&)>;

class Dispatcher {
 public:
  Dispatcher();
  // Serves one gate interrupt of `thread`. Returns what the scheduler must do.
  CallResult dispatch(Call& call);
  // Each call has at most one handler: a second one for the same call is a
  // fault of the kernel's own code and throws std::logic_error, so that it
  // shows the moment the kernel starts.
  void set_handler(Kcall call, Handler h);
  // The same, for a handler that answers at once: it never blocks, ends or
  // switches a thread, runs guest code or changes breakpoints, so the call
  // may be served while the caller's vcpu is inside its run.
  void set_handler_at_once(Kcall call, Handler h);
  bool answers_at_once(uint32_t number) const {
    return number <= kMaxCall && at_once_[number] && (overrides_.empty() || !overrides_.contains(static_cast<int>(number)));
  }
  // Whether a family serves the call (otherwise it fails as not implemented).
  bool served(int number) const;
  void set_override(int number, Override o);
  void clear_overrides();

  void set_trace_stream(std::ostream* os) { trace_os_ = os; }
  void set_recording(bool on) { recording_ = on; }
  std::vector<TraceEntry>& recorded() { return recorded_; }
  // Writes the trace line of a call that completes later (a blocked call).
  void trace_completion(const Call& call, int32_t result);

 private:
  void trace(const Call& call, const CallResult& r);
  std::string format_args(const Call& call) const;

  std::array<Handler, kMaxCall + 1> handlers_{};
  std::array<bool, kMaxCall + 1> at_once_{};
  std::map<int, Override> overrides_;
  std::ostream* trace_os_ = nullptr;
  bool recording_ = false;
  std::vector<TraceEntry> recorded_;
};

// Every limit the kernel enforces, each checked where the resource is
// handed out. quoll-run runs with these defaults.
struct Limits {
  uint32_t main_stack = 1u << 20;         // the stack of a process's first thread
  uint32_t thread_stack = 64u << 20;      // the largest stack create_thread gives
  uint32_t exec_args = 64u << 20;         // a program's arguments and environment, with their vectors
  uint32_t program_file = 64u << 20;      // a program file execve reads
  size_t exec_vector = 1024;              // entries of execve's argv or envp
  size_t exec_string = 4096;              // characters of one of their strings
  int import_depth = 16;                  // modules importing modules importing ...
  uint32_t shared_block = 64u << 20;      // one block of shared memory
  uint64_t heap = GuestHeap::kLimit;      // the guest heap of one process
  uint64_t memory = 4ull << 30;           // all guest memory of one run: images, heaps, stacks, shared memory, fork copies
  uint64_t process_memory = 1ull << 30;   // all memory one process maps, its shared-memory windows included
  size_t processes = 64;                  // processes of one run alive at once
  size_t threads = 4096;                  // threads of one run alive at once
  uint64_t disk = 4ull << 30;             // bytes one run writes into the sandbox and the sound directory
};

struct MachineOptions {
  std::vector<std::string> module_dirs;   // where "ulib.mod" and others are found
  std::string root = ".";                 // the host directory that is Quoll's "/"
  std::shared_ptr<class PortSet> ports;   // --ports: I/O ports opened to every process (null: none)
  std::ostream* debug_port = nullptr;     // where bytes written to port 0xE9 go (default std::cerr)
  std::ostream* trace = nullptr;          // --trace
  std::ostream* warnings = nullptr;       // kernel warnings; default std::cerr
  cpu::EngineOptions engine;              // the CPU engine, and how much code a quantum is
  Limits limits;
  std::string sound_dir;                  // --sound-dir: where sound devices write WAV files ("" keeps none)
  // --clock: virtual time (delays cost nothing, runs repeat exactly) or the
  // host's (delays take real time, the time call gives the host's time).
  ClockMode clock = ClockMode::Virtual;
  // --sched-seed: random quanta ending at random instructions, the same
  // for the same seed (none: fixed quanta ending between blocks).
  std::optional<uint64_t> sched_seed;
  // Interrupts can come from outside (quoll-run: Ctrl-C, SIGINT): when
  // nothing can run but a thread waits in pause in the process they reach,
  // the run waits for one instead of ending as a deadlock.
  bool host_interrupts = false;
  // Free an ended process's memory at once and drop it from the table once
  // nobody can collect its exit code (tests keep both, to look at it).
  bool release_exited = true;
  // The processes that end last keep what they hold when the run is over,
  // until the machine goes (quoll-run: the host process ends right after,
  // and its exit frees it all at once).
  bool keep_last_at_end = false;
  // A fault report's registers and backtrace after its first line
  // (quoll-run --brief-faults clears it).
  bool fault_details = true;
};

// The machine: the parts of the stand-in kernel and the interface the call
// handlers, the harness and quoll-run use. Its parts, each in files of its
// own:
//   the loader            (loader.h)         memory, images, binding, arguments
//   the process table     (process_table.h)  processes, ids, reaping
//   the scheduler, clock  (scheduler.h)      the run loop and its exits, preemption, Ctrl-C
//   fault reports         (faults.h)
//   call injection        (injector.h)       module entries, harness calls, breakpoints
// and the lives of processes and threads (machine.cpp): start, fork, end.
// A debugger attached to the machine (sim/debug/). The scheduler tells it
// of the stops it may want and asks it how each slice runs; with none
// attached nothing of this is called.
class DebugHooks {
 public:
  virtual ~DebugHooks() = default;
  // Before each slice of `t`, between slices (where a debugger's
  // interrupt is served).
  virtual void before_slice(Thread& t) = 0;
  // Whether `t` runs one instruction at a time now.
  virtual bool stepping(const Thread& t) const = 0;
  // `t` ran the one instruction of a step (its exit, if any, served).
  virtual void stepped(Thread& t) = 0;
  // `t` faulted; called before the fault is reported and the process ends.
  virtual void faulted(Thread& t, const cpu::Fault& f) = 0;
  // A run of `t` was kicked.
  virtual void kicked(Thread& t) = 0;
  // `t` met one of its watchpoints (a Watchpoint exit).
  virtual void watched(Thread& t, const cpu::Exit& e) = 0;
  // Every thread waits and nothing runs to serve the debugger's interrupt:
  // it is served here. Whether the machine stopped for the debugger.
  virtual bool idle() = 0;
  // Whether a debugger is connected (and shown a deadlock before the run
  // ends for it).
  virtual bool attached() const = 0;
  // Every thread is blocked for ever; `t` is one of them. Returns when the
  // debugger lets the machine go on.
  virtual void deadlocked(Thread& t) = 0;
};

class Machine {
 public:
  explicit Machine(MachineOptions opts);
  ~Machine();

  Console& console() { return console_; }
  cpu::Engine& engine() { return *engine_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  // The run's disk quota (Limits::disk): bytes it may still write, and
  // bytes written (counted even past the quota, which then stays spent).
  uint64_t disk_left() const { return disk_written_ >= opts_.limits.disk ? 0 : opts_.limits.disk - disk_written_; }
  void take_disk(uint64_t bytes) { disk_written_ += bytes; }
  // The budget all guest memory of the run draws from.
  const std::shared_ptr<MemoryBudget>& memory_budget() const { return loader_.memory_budget(); }
  const MachineOptions& options() const { return opts_; }
  uint64_t now_ms() const { return scheduler_.now_ms(); }
  bool real_clock() const { return scheduler_.real_clock(); }
  int32_t cpu_usage(bool reset) { return scheduler_.cpu_usage(reset); }
  // A line for standard error (or MachineOptions::warnings), after
  // "quoll-run: ": no control byte but the line's end reaches the host raw.
  // Guest names in it go through printable() as well, so that a newline in
  // one cannot start a line of its own.
  std::ostream& warn();
  // Quoll's "/": the host directory MachineOptions::root.
  fs::Sandbox& sandbox() { return *sandbox_; }
  // Kernel-wide state of the call families that keep named objects
  // (semaphores, events, shared memory, sound) and of signals.
  IpcState& ipc() { return *ipc_; }

  // Creates a process for the program at host path `program`, loads and
  // binds it with its modules and runs every module's module_main. The
  // process's first thread is left at the program's entry point.
  Process& spawn(const std::string& program, ExecParams params);
  // A new process for a program image already read into memory.
  Process& spawn_image(std::vector<uint8_t> image, const std::string& name, ExecParams params);
  // Runs until every process has ended (or nothing can run). Returns the
  // exit code of the first process spawned.
  int32_t run();
  // Runs until `done` holds or nothing can run; returns whether done held.
  bool run_until(const std::function<bool()>& done) { return scheduler_.run_until(done); }

  // Calls a guest function on `thread` with 32-bit arguments, as a nested
  // call whose return ends at the process's trap. Returns EAX, or nullopt if
  // the process ended (exit, fault) before the function returned. `regs`, if
  // given, sets the registers (but ESP and EIP) before the call and receives
  // them at the return.
  std::optional<uint32_t> call_function(Thread& thread, uint32_t address, std::span<const uint32_t> args,
                                        cpu::Regs* regs = nullptr) {
    return injector_.call(thread, address, args, regs);
  }
  // Calls `hit` whenever `t` reaches `address`, before the instruction
  // there runs (see BreakpointFn), until cleared.
  void set_breakpoint(Thread& t, uint32_t address, BreakpointFn hit) {
    injector_.set_breakpoint(t, address, std::move(hit));
  }
  void clear_breakpoint(Thread& t, uint32_t address) { injector_.clear_breakpoint(t, address); }

  Process* process(uint32_t pid) { return procs_.find(pid); }
  std::vector<Process*> processes() { return procs_.all(); }
  // Whether fn(Thread&) holds for some thread of a live process.
  template <class Fn>
  bool any_live_thread(Fn&& fn) const {
    return procs_.any_live_thread(std::forward<Fn>(fn));
  }
  // Ends a process: every thread stops, every handle closes; its memory is
  // released after the running slice.
  void end_process(Process& p, int32_t code);
  void end_thread(Thread& t, int32_t code);
  Thread& create_thread(Process& p, uint32_t eip, uint32_t stack_size, std::span<const uint32_t> stack_words);
  // A copy of `p` whose only thread continues from `t`'s current point with
  // EAX = 0 (the child side of fork).
  Process& fork_process(Process& p, Thread& t);
  // Ends the current slice after the running kernel call; the thread stays
  // runnable.
  void yield_current() { scheduler_.end_slice(); }
  // The warning and fault report of a guest fault of `t`, kept on `p`.
  void report_fault(Process& p, Thread& t, const cpu::Fault& f);

  // A user's interrupt (Ctrl-C), safe to call from a host signal handler.
  // It raises signal 2 in the foreground process (or the first one). One
  // that cannot be raised there (no user area yet), or one that comes while
  // the signal of the last is still pending, ends that process with exit
  // code 130; when it is the first process, every process ends so.
  void interrupt() noexcept { scheduler_.interrupt(); }
  // Ends the running vcpu's run soon, or the run's idle wait, nothing
  // raised (a debugger's stop);
  // safe from another host thread.
  void kick_running() noexcept { scheduler_.kick_running(); }
  // The debugger the scheduler reports to (null: none); not owned.
  void set_debugger(DebugHooks* d) { debug_ = d; }
  DebugHooks* debugger() const { return debug_; }
  // The process and thread the user's keys and interrupts are meant for.
  void set_foreground(uint32_t pid) { foreground_pid_ = pid; }
  void set_foreground_thread(uint32_t tid) { foreground_tid_ = tid; }
  uint32_t foreground() const { return foreground_pid_; }

 private:
  friend class Scheduler;
  friend class Injector;
  Process& spawn_loaded(std::unique_ptr<Process> owned, const std::string& path, ExecParams params);
  // Throws when one more process would pass Limits::processes.
  void check_process_limit();
  // Throws when one more thread would pass Limits::threads.
  void check_thread_limit();
  // After a slice: the stacks of ended threads and the memory of ended
  // processes go, and the table drops processes nobody waits for.
  void release_ended();
  void release_process(Process& p);
  void release_thread_stack(Thread& t);

  MachineOptions opts_;
  std::unique_ptr<cpu::Engine> engine_;
  Console console_;
  Dispatcher dispatcher_;
  std::unique_ptr<fs::Sandbox> sandbox_;
  std::unique_ptr<IpcState> ipc_;
  ProcessTable procs_;
  uint64_t disk_written_ = 0;
  Loader loader_;
  Scheduler scheduler_;
  Injector injector_;
  uint32_t foreground_pid_ = 0;
  uint32_t foreground_tid_ = 0;
  DebugHooks* debug_ = nullptr;
  std::vector<Thread*> stacks_to_release_;
  std::vector<Process*> procs_to_release_;
  // warn()'s stream: the warnings stream behind an escaping buffer.
  std::unique_ptr<PrintableStreambuf> warn_buf_;
  std::unique_ptr<std::ostream> warn_os_;
};

// Registers the handlers of every call family with the dispatcher.
void register_all_calls(Dispatcher& d);
// Families (one source file each).
void register_console_calls(Dispatcher& d);
void register_process_calls(Dispatcher& d);
void register_memory_calls(Dispatcher& d);
void register_thread_calls(Dispatcher& d);
void register_time_calls(Dispatcher& d);
void register_sync_calls(Dispatcher& d);    // semaphores and events
void register_shm_calls(Dispatcher& d);     // shared memory
void register_sound_calls(Dispatcher& d);   // sound devices
void register_signal_calls(Dispatcher& d);  // pause
void register_file_calls(Dispatcher& d);

}  // namespace quoll::kernel
