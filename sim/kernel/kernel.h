// The stand-in kernel: processes, threads, the loader, the scheduler and the
// kernel-call dispatcher that serves gates 0x50 and 0x52.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "cpu/engine.h"
#include "kernel/calls.h"
#include "kernel/heap.h"
#include "kernel/memory.h"
#include "kernel/records.h"
#include "pe/pe_image.h"

namespace quoll::fs {
class HandleTable;
class Sandbox;
}  // namespace quoll::fs

namespace quoll::kernel {

class Machine;
class Process;
class Thread;
struct ProcessPorts;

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
  std::map<int, Override> overrides_;
  std::ostream* trace_os_ = nullptr;
  bool recording_ = false;
  std::vector<TraceEntry> recorded_;
};

struct LoadedModule {
  std::string name;          // lower case, as imports name it ("ulib.mod")
  uint32_t base = 0;
  std::shared_ptr<const pe::Image> image;
};

// Parked: back from a call the kernel injected (a harness call, a module
// entry) and waiting for the kernel to restore what it interrupted; never
// scheduled meanwhile.
enum class ThreadState { Runnable, Blocked, Exited, Parked };

// Called when a thread reaches a breakpoint the kernel set for it; true
// ends the thread's run there (it stays before that instruction).
using BreakpointFn = std::function<bool(Thread&)>;

class Thread {
 public:
  uint32_t tid = 0;
  Process* process = nullptr;
  ThreadState state = ThreadState::Runnable;
  std::unique_ptr<cpu::Vcpu> vcpu;   // its processor: registers, x87 and SSE state
  uint32_t stack_base = 0, stack_size = 0;
  int32_t exit_code = 0;
  std::string alias;
  // Set while the thread runs the library's scheduler entry after a
  // diversion: the address it will resume at (a breakpoint of its vcpu).
  // No second diversion until then.
  uint32_t divert_resume = 0;
  std::map<uint32_t, BreakpointFn> breakpoints;  // set through Machine::set_breakpoint
  bool stack_released = false;

  // While blocked: called by the scheduler; returns the call's result once
  // the thread may continue. `deadline` (virtual ms) wakes it with a timeout.
  std::function<std::optional<int32_t>()> wait;
  std::optional<uint64_t> deadline;
  std::string wait_reason;       // for the deadlock report
  bool waits_for_signal = false; // in pause: an interrupt from outside (Ctrl-C) can end the wait
  // The pending call's completion: where the result goes.
  int pending_gate = 0;
  uint32_t pending_record = 0;
  uint32_t pending_number = 0;
  // What the blocked call carried, for its trace line when it completes.
  uint32_t pending_count = 0, pending_eip = 0;
  std::array<uint32_t, 5> pending_args{};

  // Harness calls injected into this thread, innermost last.
  struct Frame {
    cpu::ThreadState saved;
    bool returned = false;
    cpu::Regs regs_at_return;
  };
  std::vector<std::unique_ptr<Frame>> frames;
};

struct ExecParams {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

class Process {
 public:
  Process(Machine& m, uint32_t pid);
  ~Process();

  uint32_t pid;
  Machine& machine;
  std::string name;              // the program's file name
  std::string alias;
  std::unique_ptr<Memory> memory;
  std::unique_ptr<GuestHeap> heap;
  std::vector<LoadedModule> modules;   // the program first
  std::vector<std::string> init_order; // modules whose entry runs, dependencies first
  std::vector<std::unique_ptr<Thread>> threads;
  uint32_t trap_address = 0;           // return address that ends an injected call (a fetch fault)
  uint32_t kexecve = 0;                // address of the KEXECVE_PARAM record
  R3_EXPORT r3_export{};               // as registered with call 3
  bool r3_registered = false;
  bool exited = false;
  int32_t exit_code = 0;
  std::optional<cpu::Fault> fault;
  std::string fault_report;
  uint32_t parent = 0;
  bool reaped = false;                 // its exit code was collected by wait/waitpid
  bool inits_pending = false;          // module entry points not yet run
  std::unique_ptr<ProcessPorts> ports;  // I/O ports opened to it (null: none)
  // Open files and directory listings by kernel handle, made on first use;
  // dropped (so every one closed) when the process ends, copied by a fork.
  std::unique_ptr<fs::HandleTable> files;

  Thread* thread(uint32_t tid);
  const LoadedModule* module_at(uint32_t address) const;
  const LoadedModule* module_named(std::string_view name) const;
  // "ulib.mod!printf+0x1c", or the bare address.
  std::string describe(uint32_t address) const;
  // The address of an export or, failing that, a COFF symbol of a loaded module.
  std::optional<uint32_t> resolve(std::string_view module, std::string_view symbol) const;
  std::optional<uint32_t> resolve_any(std::string_view symbol) const;
};

struct MachineOptions {
  std::vector<std::string> module_dirs;   // where "ulib.mod" and others are found
  std::string root = ".";                 // the host directory that is Quoll's "/" 
  std::shared_ptr<class PortSet> ports;   // --ports: I/O ports opened to every process (null: none)
  std::ostream* debug_port = nullptr;     // where bytes written to port 0xE9 go (default std::cerr)
  std::ostream* trace = nullptr;          // --trace
  std::ostream* warnings = nullptr;       // kernel warnings; default std::cerr
  uint32_t main_stack_size = 1u << 20;
  cpu::EngineOptions engine;              // the CPU engine, and how much code a quantum is
  std::string sound_dir;                  // --sound-dir: where sound devices write WAV files ("" keeps none)
  // Interrupts can come from outside (quoll-run: Ctrl-C, SIGINT): when
  // nothing can run but a thread waits in pause in the process they reach,
  // the run waits for one instead of ending as a deadlock.
  bool host_interrupts = false;
  bool release_exited = true;             // free an ended process's memory at once (tests keep it)
};

class Machine {
 public:
  explicit Machine(MachineOptions opts);
  ~Machine();

  Console& console() { return console_; }
  cpu::Engine& engine() { return *engine_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const MachineOptions& options() const { return opts_; }
  uint64_t now_ms() const { return clock_ms_; }
  std::ostream& warn();
  // Quoll's "/": the host directory MachineOptions::root.
  fs::Sandbox& sandbox() { return *sandbox_; }

  // Creates a process for the program at host path `program`, loads and
  // binds it with its modules and runs every module's module_main. The
  // process's first thread is left at the program's entry point.
  Process& spawn(const std::string& program, ExecParams params);
  // Runs until every process has ended (or nothing can run). Returns the
  // exit code of the first process spawned.
  int32_t run();
  // Runs until `done` holds or nothing can run; returns whether done held.
  bool run_until(const std::function<bool()>& done);

  // Calls a guest function on `thread` with 32-bit arguments, as a nested
  // call whose return ends at the process's trap. Returns EAX, or nullopt if
  // the process ended (exit, fault) before the function returned. `regs`, if
  // given, sets the registers (but ESP and EIP) before the call and receives
  // them at the return.
  std::optional<uint32_t> call_function(Thread& thread, uint32_t address, std::span<const uint32_t> args,
                                        cpu::Regs* regs = nullptr);

  Process* process(uint32_t pid);
  std::vector<Process*> processes();
  // Ends a process: every thread stops, its memory is released when the
  // last reference goes.
  void end_process(Process& p, int32_t code);
  void end_thread(Thread& t, int32_t code);
  Thread& create_thread(Process& p, uint32_t eip, uint32_t stack_size, std::span<const uint32_t> stack_words);
  // A copy of `p` whose only thread continues from `t`'s current point with
  // EAX = 0 (the child side of fork).
  Process& fork_process(Process& p, Thread& t);
  // A new process for a program image already read into memory.
  Process& spawn_image(std::vector<uint8_t> image, const std::string& name, ExecParams params);
  // Ends the current slice after the running kernel call; the thread stays
  // runnable.
  void yield_current();
  // Calls `hit` whenever `t` reaches `address`, before the instruction
  // there runs (see BreakpointFn), until cleared.
  void set_breakpoint(Thread& t, uint32_t address, BreakpointFn hit);
  void clear_breakpoint(Thread& t, uint32_t address);
  // A user's interrupt (Ctrl-C), safe to call from a host signal handler.
  // It raises signal 2 in the foreground process (or the first one). One
  // that cannot be raised there (no user area yet), or one that comes while
  // the signal of the last is still pending, ends that process with exit
  // code 130; when it is the first process, every process ends so.
  void interrupt() noexcept;
  uint32_t foreground_pid = 0;
  uint32_t foreground_tid = 0;
  // Called for every fork, after the child's memory is a copy of the parent's.
  std::vector<std::function<void(Process& parent, Process& child)>> on_fork;

  uint32_t next_id() { return next_id_++; }

  // Kernel-wide state of the call families that keep named objects
  // (semaphores, events, shared memory, sound), made on first use.
  std::shared_ptr<struct IpcState> ipc;
  // Called once for every process that ends, after its threads stopped and
  // before its memory goes: families release what the process held.
  std::vector<std::function<void(Process&)>> on_process_end;

 private:
  friend class Process;
  void load_image(Process& p, const std::string& path);
  const LoadedModule& load_module(Process& p, const std::string& name, int depth);
  void bind_imports(Process& p, const LoadedModule& m, int depth);
  void setup_process_memory(Process& p);
  Process& spawn_loaded(std::unique_ptr<Process> owned, const std::string& path, ExecParams params);
  void run_module_inits(Process& p, Thread& main);
  bool others_alive(const Thread& t) const;
  bool divert_to_scheduler(Thread& t, uint32_t resume);
  void set_vcpu_breakpoint(Thread& t, uint32_t address, bool on);
  void release_process(Process& p);
  void release_thread_stack(Thread& t);
  uint32_t build_kexecve(Process& p, const ExecParams& params);
  std::string find_module_file(const std::string& name) const;

  Thread* pick_next();
  void run_slice(Thread& t);
  void resume_pending(Thread& t, int32_t result);
  void serve_gate(Process& p, Thread& t, const cpu::Exit& e);
  void serve_port(Process& p, Thread& t, const cpu::Exit& e);
  void on_fault(Process& p, Thread& t, const cpu::Fault& f);
  void report_fault(Process& p, Thread& t, const cpu::Fault& f);
  bool advance_clock();
  bool wait_for_interrupt();
  Process* interrupt_target();
  void deadlock_report();

  MachineOptions opts_;
  std::unique_ptr<cpu::Engine> engine_;
  Console console_;
  Dispatcher dispatcher_;
  std::unique_ptr<fs::Sandbox> sandbox_;
  std::vector<std::unique_ptr<Process>> procs_;
  std::map<std::string, std::shared_ptr<const pe::Image>> image_cache_;
  uint32_t next_id_ = 1;
  uint64_t clock_ms_ = 0;
  size_t rr_ = 0;              // round-robin position
  Thread* current_ = nullptr;  // thread on the CPU during a slice
  bool slice_over_ = false;    // the running slice ends after the current exit
  std::vector<Thread*> stacks_to_release_;
  std::atomic<int> interrupts_{0};
  bool pending_interrupt_ = false;  // signal 2 raised and not yet delivered
  std::atomic<cpu::Vcpu*> running_vcpu_{nullptr};
  void handle_interrupts();
  std::vector<Process*> procs_to_release_;
  uint32_t first_pid_ = 0;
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
