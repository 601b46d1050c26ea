// A process and its threads: what the kernel keeps of each (memory, loaded
// modules, handles, the registered entries, exit and fault) and what each
// thread is doing (its vcpu, a wait, calls injected into it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/engine.h"
#include "kernel/handles.h"
#include "kernel/heap.h"
#include "kernel/memory.h"
#include "kernel/records.h"
#include "pe/pe_image.h"

namespace quoll::kernel {

class Machine;
class Process;
class Thread;
struct ProcessPorts;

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
  std::map<uint32_t, BreakpointFn> breakpoints;  // set through Machine::set_breakpoint
  bool stack_released = false;

  // While blocked: called by the scheduler; returns the call's result once
  // the thread may continue. `deadline` (virtual ms) wakes it with a timeout.
  std::function<std::optional<int32_t>()> wait;
  std::optional<uint64_t> deadline;
  std::string wait_reason;       // for the deadlock report
  bool waits_for_signal = false; // in pause: an interrupt from outside (Ctrl-C) can end the wait
  // The blocked call: where its result goes (the gate, and the SC_PARAM
  // record of gate 0x50) and what it carried, for its trace line when it
  // completes. Kept whole, as the dispatcher saw it.
  struct PendingCall {
    int gate = 0;                    // 0x50 or 0x52
    uint32_t number = 0;
    uint32_t count = 0;              // gate 0x52: the count in EAX
    uint32_t eip = 0;
    std::array<uint32_t, 5> args{};
    uint32_t record = 0;             // gate 0x50: the SC_PARAM record
  };
  std::optional<PendingCall> pending;

  // The last diversion into the scheduler entry: the resume address the
  // kernel pushed and the stack pointer above it. While the thread is
  // still inside the entry (below that stack pointer, the resume address
  // still in its slot) it is not diverted again, so diversions never nest;
  // it runs on for `spare_quanta` more quanta, then is switched out.
  struct Diversion {
    uint32_t resume = 0;
    uint32_t esp = 0;
    uint64_t spare_quanta = 0;
  };
  std::optional<Diversion> diverted;

  // Calls the kernel injected into this thread, innermost last. Shared
  // with the injector that waits on it: the process may end, and its
  // threads' frames go, while the call runs.
  struct Frame {
    cpu::ThreadState saved;
    bool returned = false;
    cpu::Regs regs_at_return;
  };
  std::vector<std::shared_ptr<Frame>> frames;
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
  uint32_t parent = 0;                 // 0: started by the host, which owns its end
  bool reaped = false;                 // its exit code was collected by wait/waitpid
  bool inits_pending = false;          // module entry points not yet run
  std::string init_running;            // the module whose entry runs now, for a fault report
  int injected_calls = 0;              // kernel calls into its code running; the table keeps it meanwhile
  std::unique_ptr<ProcessPorts> ports;  // I/O ports opened to it (null: none)
  // Open files and listings, semaphores, events, shared memory and sound
  // devices; emptied (so every one closed) when the process ends, copied
  // by a fork.
  HandleTable handles;

  Thread* thread(uint32_t tid);
  const LoadedModule* module_at(uint32_t address) const;
  const LoadedModule* module_named(std::string_view name) const;
  // "ulib.mod!printf+0x1c", or the bare address.
  std::string describe(uint32_t address) const;
  // The address of an export or, failing that, a COFF symbol of a loaded module.
  std::optional<uint32_t> resolve(std::string_view module, std::string_view symbol) const;
  std::optional<uint32_t> resolve_any(std::string_view symbol) const;
};

}  // namespace quoll::kernel
