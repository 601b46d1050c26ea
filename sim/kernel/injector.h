// Calls the kernel injects into guest code: each module's entry point when
// a process starts, and any function a test harness calls. A call is a
// frame pushed on a thread: its state is saved, its registers set as a
// caller would, the trap page pushed as the return address; its return to
// the trap (a fetch fault there) ends it and brings the saved state back.
// Breakpoints let the harness stop a thread on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "cpu/engine.h"
#include "kernel/process.h"

namespace quoll::kernel {

class Machine;

class Injector {
 public:
  explicit Injector(Machine& m) : m_(m) {}

  // See Machine::call_function.
  std::optional<uint32_t> call(Thread& t, uint32_t address, std::span<const uint32_t> args, cpu::Regs* regs);
  // Runs the entry point of every module of `p` on its first thread,
  // dependencies first.
  void run_module_inits(Process& p, Thread& main);
  void set_breakpoint(Thread& t, uint32_t address, BreakpointFn hit);
  void clear_breakpoint(Thread& t, uint32_t address);

 private:
  Machine& m_;
};

}  // namespace quoll::kernel
