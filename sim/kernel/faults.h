// Fault reports: the one line a guest fault gives, which the kernel warns
// with and keeps on the process (Process::fault_report), e.g.
//   process 3 (soak.exe) thread 5 faulted: write to unmapped memory at
//   address 0x00000010, eip 0x800010aa (soak.exe!wild_thread+0xa)
#pragma once

#include <string>

#include "cpu/engine.h"
#include "kernel/process.h"

namespace quoll::kernel {

// What, where in memory (and whether a stack ran into its guard page), and
// the instruction as module!symbol+offset.
std::string fault_report(const Process& p, const Thread& t, const cpu::Fault& f);

}  // namespace quoll::kernel
