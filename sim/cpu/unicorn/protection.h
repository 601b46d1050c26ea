// What a processor exception of user-mode code was, told from the bytes at
// the instruction pointer (private to the Unicorn engine).
//
// Unicorn hands every exception and every INT n to one hook with nothing
// but the vector: the DPL of an IDT gate is never consulted, and a fault
// leaves EIP at the faulting instruction while INT n leaves it past the
// INT. So the engine tells them apart itself, and names the instruction of
// a protection fault, as a kernel's #GP handler would report it.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <span>
#include <string>

#include "cpu/engine.h"

namespace quoll::cpu {

// The longest x86 instruction.
constexpr uint32_t kMaxInstruction = 15;

// Capstone's handle and one instruction buffer, for a walk through the
// instructions of a block; closed with the walk.
class Decoder {
 public:
  Decoder() {
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) {
      handle_ = 0;
      return;
    }
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(handle_);
  }
  ~Decoder() {
    if (insn_) cs_free(insn_, 1);
    if (handle_) cs_close(&handle_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ready() const { return insn_ != nullptr; }
  // The next instruction of `code` at `address`, both advanced past it.
  const cs_insn* next(const uint8_t*& code, size_t& size, uint64_t& address) {
    return cs_disasm_iter(handle_, &code, &size, &address, insn_) ? insn_ : nullptr;
  }
  bool in_group(const cs_insn& insn, uint8_t group) const { return cs_insn_group(handle_, &insn, group); }

 private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

// The instruction at the start of `code` (at most kMaxInstruction bytes of
// it), decoded with its operand details, or none; shared by both engines'
// exits that the processor's report leaves unnamed.
class Decoded {
 public:
  Decoded(std::span<const uint8_t> code, uint32_t eip) {
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) {
      handle_ = 0;
      return;
    }
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    size_t n = code.size() < kMaxInstruction ? code.size() : kMaxInstruction;
    if (cs_disasm(handle_, code.data(), n, eip, 1, &insn_) != 1) insn_ = nullptr;
  }
  ~Decoded() {
    if (insn_) cs_free(insn_, 1);
    if (handle_) cs_close(&handle_);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  const cs_insn* get() const { return insn_; }

 private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

// The instruction at the start of `code` in Intel syntax ("mov dr7, eax"),
// or "" when the bytes do not decode.
std::string instruction_text(std::span<const uint8_t> code, uint32_t eip);

// Whether the instruction at the start of `code` can only run at CPL 0 (or
// with I/O privilege): moves to and from control and debug registers, the
// descriptor table and task register loads, HLT, CLI and STI, CLTS, and the
// cache, TLB and model-specific register instructions.
bool is_privileged(std::span<const uint8_t> code);

// Whether the instruction at the start of `code` may touch the x87, MMX or
// SSE state, and so raise "device not available" while CR0.TS is set.
bool may_use_fpu(std::span<const uint8_t> code);

// The fault of an INT n the kernel has no gate for, the INT at `eip`: a
// protection fault, as the processor gives for a gate of DPL 0.
Fault software_interrupt_fault(uint32_t vector, uint32_t eip);

// The fault of a protection fault at `eip`, `code` the bytes there: the
// privileged instruction, or whatever instruction it was, named.
Fault protection_fault(std::span<const uint8_t> code, uint32_t eip);

}  // namespace quoll::cpu
