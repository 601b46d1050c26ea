// Fault reports. The first line is what a fault gives, which the kernel
// warns with and keeps on the process (Process::fault_report), e.g.
//   process 3 (soak.exe) thread 5 faulted: write to unmapped memory at
//   address 0x00000010, eip 0x800010aa (soak.exe!wild_thread+0xa) at soak.c:41
// ("at file:line" when the image has debug information). The details that
// follow it (MachineOptions::fault_details) are the registers and a
// backtrace, each frame named the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/engine.h"
#include "kernel/process.h"

namespace quoll::kernel {

// The frames a backtrace shows at most.
inline constexpr size_t kMaxBacktraceFrames = 32;
// How far above the stack pointer a frameless function's return address
// is looked for, in 32-bit words.
inline constexpr uint32_t kReturnScanWords = 64;

struct Backtrace {
  // Innermost first: the faulting instruction, then return addresses.
  std::vector<uint32_t> frames;
  // Why the walk stopped before the start-up code ("" when it reached a
  // return address outside every image, the normal end).
  std::string stopped;
};

// A frame-pointer walk over the guest stack from `regs` with the code at
// `eip`, every read checked against the process's mapped memory, at most
// kMaxBacktraceFrames frames, ending where a frame pointer leaves mapped
// memory or does not climb the stack.
Backtrace backtrace(const Process& p, const cpu::Regs& regs, uint32_t eip);

struct FaultReport {
  // What, where in memory (and whether a stack ran into its guard page),
  // and the instruction as module!symbol+offset and file:line.
  std::string line;
  // The lines after it, each ending in a line break: the registers and the
  // backtrace ("" unless asked for).
  std::string details;
};

// The image's line tables are asked once for every frame.
FaultReport fault_report(const Process& p, const Thread& t, const cpu::Fault& f, bool details);

}  // namespace quoll::kernel
