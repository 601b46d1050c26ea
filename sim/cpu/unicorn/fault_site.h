// Which instruction of a translated block made a memory access fault
// (private to the Unicorn engine).
//
// Unicorn 2.1 leaves EIP where it last stored it when a load or store in
// the middle of a translated block faults: at the block's start, or before
// it when the block was entered by a chained jump. The general registers
// are exact, as they were before the faulting instruction (they are
// written back before every access). So the engine finds the instruction
// afterwards, from the block's start and those registers: it runs the
// block again on a second processor, on copies of the pages it touches,
// until the same access faults. Should that replay go elsewhere, the first
// instruction of the block whose access, computed from the registers,
// covers the faulting address with a read or a write as the fault was
// (decoded with Capstone). The replay also gives the flags before the
// instruction. Only a fault pays for either.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <span>

#include "cpu/engine.h"

namespace quoll::cpu {

struct FaultSite {
  uint32_t eip;
  // EFLAGS before the instruction, as the replay computed them. Unicorn's
  // own are wrong there once an instruction of the block set flags (it
  // keeps them unevaluated and stores how only at the block's end); none
  // when the replay did not reach the fault.
  std::optional<uint32_t> eflags;
};

// The instruction in `code` (the bytes of one block, which starts at
// `block`, in the space of `uc`) that made an access of `address` (a write
// or a read), the general registers being `r` before it; none if no
// instruction of the block does. The search ends with the block: at a
// jump, call, return, interrupt or repeated string instruction.
std::optional<FaultSite> faulting_instruction(uc_engine* uc, std::span<const uint8_t> code, uint32_t block,
                                              const Regs& r, uint32_t address, bool write);

// The instruction of the code at `start` (`code`, the bytes up to
// `address`) that reaches `address`: the one that starts there or runs
// across it (its bytes cut short in `code`); none if the bytes before do
// not decode.
std::optional<uint32_t> instruction_reaching(std::span<const uint8_t> code, uint32_t start, uint32_t address);

}  // namespace quoll::cpu
