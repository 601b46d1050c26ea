/*
 * Answers questions about the instruction at the start of a byte span and words protection faults
 * from it. Naming and the privilege test decode through a short-lived Decoded, while may_use_fpu
 * reads one opcode byte without Capstone. Both fault builders take vector 13's fault from
 * vector_fault and append to its detail.
 */
#include "cpu/unicorn/protection.h"

#include <capstone/capstone.h>

#include <cstdio>

namespace quoll::cpu {

namespace {

constexpr uint32_t kGeneralProtection = 13;

bool control_or_debug(unsigned reg) {
  return (reg >= X86_REG_CR0 && reg <= X86_REG_CR15) || (reg >= X86_REG_DR0 && reg <= X86_REG_DR15);
}

bool privileged(const cs_insn& insn) {
  switch (insn.id) {
    case X86_INS_HLT: case X86_INS_CLI: case X86_INS_STI: case X86_INS_CLTS:
    case X86_INS_LGDT: case X86_INS_LIDT: case X86_INS_LLDT: case X86_INS_LTR: case X86_INS_LMSW:
    case X86_INS_INVD: case X86_INS_WBINVD: case X86_INS_INVLPG: case X86_INS_INVLPGA: case X86_INS_INVPCID:
    case X86_INS_RDMSR: case X86_INS_WRMSR: case X86_INS_RDPMC: case X86_INS_SYSEXIT: case X86_INS_SYSRET:
    case X86_INS_SWAPGS: case X86_INS_XSETBV: case X86_INS_MONITOR: case X86_INS_MWAIT:
      return true;
    // Control and debug register moves share this id with ordinary moves, so only the operands
    // tell them apart.
    case X86_INS_MOV: {
      const cs_x86& x = insn.detail->x86;
      for (uint8_t i = 0; i < x.op_count; ++i)
        if (x.operands[i].type == X86_OP_REG && control_or_debug(x.operands[i].reg)) return true;
      return false;
    }
    default:
      return false;
  }
}

std::string text(const cs_insn& insn) {
  std::string s = insn.mnemonic;
  if (insn.op_str[0]) s += std::string(" ") + insn.op_str;
  return s;
}

// The first byte past the legacy prefixes.
const uint8_t* opcode(std::span<const uint8_t> code) {
  // Iterates by reference because the returned pointer must point into the caller's bytes; an
  // empty or all-prefix span gives null.
  for (const uint8_t& b : code) {
    switch (b) {
      case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        continue;
      default:
        return &b;
    }
  }
  return nullptr;
}

}  // namespace

std::string instruction_text(std::span<const uint8_t> code, uint32_t eip) {
  Decoded d(code, eip);
  return d.get() ? text(*d.get()) : std::string();
}

bool is_privileged(std::span<const uint8_t> code) {
  Decoded d(code, 0);
  return d.get() && privileged(*d.get());
}

bool may_use_fpu(std::span<const uint8_t> code) {
  // For 66 0F 6F the prefix 66 is skipped and 0F answers true. CPUID (0F A2) also answers true:
  // the test may overstate.
  const uint8_t* op = opcode(code);
  // The x87 escapes, WAIT, and the two-byte opcodes (MMX, SSE, FXSAVE and
  // their kin are all among them).
  return op && ((*op >= 0xD8 && *op <= 0xDF) || *op == 0x9B || *op == 0x0F);
}

Fault software_interrupt_fault(uint32_t vector, uint32_t eip) {
  Fault f = vector_fault(kGeneralProtection, eip);
  char b[64];
  std::snprintf(b, sizeof b, " (int 0x%02x: no kernel gate at that vector)", vector & 0xFFu);
  f.detail += b;
  return f;
}

Fault protection_fault(std::span<const uint8_t> code, uint32_t eip) {
  Fault f = vector_fault(kGeneralProtection, eip);
  Decoded d(code, eip);
  // Bytes that do not decode still give a fault, only without an instruction name.
  if (!d.get()) return f;
  f.detail += privileged(*d.get()) ? " (privileged instruction: " + text(*d.get()) + ")"
                                   : " (" + text(*d.get()) + ")";
  return f;
}

}  // namespace quoll::cpu
