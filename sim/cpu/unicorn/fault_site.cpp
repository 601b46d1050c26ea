#include "cpu/unicorn/fault_site.h"
#include "cpu/unicorn/protection.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <vector>

namespace quoll::cpu {

namespace {

// A general register's value (the 16- and 8-bit ones of address-size or
// XLAT forms too); 0 for none.
uint32_t value(unsigned reg, const Regs& r) {
  switch (reg) {
    case X86_REG_EAX: return r.eax;
    case X86_REG_EBX: return r.ebx;
    case X86_REG_ECX: return r.ecx;
    case X86_REG_EDX: return r.edx;
    case X86_REG_ESI: return r.esi;
    case X86_REG_EDI: return r.edi;
    case X86_REG_EBP: return r.ebp;
    case X86_REG_ESP: return r.esp;
    case X86_REG_BX: return r.ebx & 0xFFFF;
    case X86_REG_SI: return r.esi & 0xFFFF;
    case X86_REG_DI: return r.edi & 0xFFFF;
    case X86_REG_BP: return r.ebp & 0xFFFF;
    case X86_REG_AL: return r.eax & 0xFF;
    default: return 0;
  }
}

// An access of `size` bytes at `at` and the faulting address: the address
// is in it, or in the aligned piece Unicorn splits an access that crosses
// a page into.
bool covers(uint32_t at, uint32_t size, uint32_t address) {
  if (size == 0) size = 4;
  return address - at < size || at - address < size;
}

struct Access {
  uint32_t at, size;
  bool read, write;
};

// The stack accesses an instruction makes besides its operands.
std::optional<Access> stack_access(const cs_insn& insn, const Regs& r) {
  const cs_x86& x = insn.detail->x86;
  const uint32_t word = x.prefix[2] == 0x66 ? 2 : 4;
  switch (insn.id) {
    case X86_INS_PUSH: case X86_INS_PUSHFD: case X86_INS_CALL: return Access{r.esp - word, word, false, true};
    case X86_INS_PUSHAL: return Access{r.esp - 32, 32, false, true};
    case X86_INS_ENTER: {
      // EBP, then the frame pointers of the outer levels, copied.
      uint32_t nesting = x.op_count > 1 && x.operands[1].type == X86_OP_IMM ? static_cast<uint32_t>(x.operands[1].imm) & 31 : 0;
      uint32_t size = 4 + 4 * nesting;
      return Access{r.esp - size, size, nesting > 0, true};
    }
    case X86_INS_POP: case X86_INS_POPFD: case X86_INS_RET: return Access{r.esp, word, true, false};
    case X86_INS_POPAL: return Access{r.esp, 32, true, false};
    case X86_INS_IRETD: return Access{r.esp, 12, true, false};
    case X86_INS_LEAVE: return Access{r.ebp, word, true, false};
    default: return std::nullopt;
  }
}

bool matches(const Access& a, uint32_t address, bool write) {
  return covers(a.at, a.size, address) && (write ? a.write : a.read);
}

// Whether the instruction's own operands or its stack accesses reach
// `address` the way the fault did.
bool accesses(const cs_insn& insn, const Regs& r, uint32_t address, bool write) {
  switch (insn.id) {
    case X86_INS_LEA: case X86_INS_NOP:
    case X86_INS_PREFETCH: case X86_INS_PREFETCHW: case X86_INS_PREFETCHNTA:
    case X86_INS_PREFETCHT0: case X86_INS_PREFETCHT1: case X86_INS_PREFETCHT2:
      return false;  // an address, but no access
    default: break;
  }
  const cs_x86& x = insn.detail->x86;
  for (uint8_t i = 0; i < x.op_count; ++i) {
    const cs_x86_op& op = x.operands[i];
    if (op.type != X86_OP_MEM) continue;
    uint32_t at = value(op.mem.base, r) + value(op.mem.index, r) * static_cast<uint32_t>(op.mem.scale) +
                  static_cast<uint32_t>(op.mem.disp);
    if (x.addr_size == 2) at &= 0xFFFF;
    // An operand whose access Capstone does not know counts as both.
    bool read = op.access == 0 || (op.access & CS_AC_READ);
    bool wrote = op.access == 0 || (op.access & CS_AC_WRITE);
    if (matches(Access{at, op.size, read, wrote}, address, write)) return true;
  }
  std::optional<Access> s = stack_access(insn, r);
  return s && matches(*s, address, write);
}

// Whether a block ends with this instruction: Unicorn's blocks end at
// every change of flow, and a repeated string instruction is a block of
// its own iterations.
bool ends_block(const Decoder& d, const cs_insn& insn) {
  if (d.in_group(insn, CS_GRP_JUMP) || d.in_group(insn, CS_GRP_CALL) || d.in_group(insn, CS_GRP_RET) ||
      d.in_group(insn, CS_GRP_INT) || d.in_group(insn, CS_GRP_IRET))
    return true;
  uint8_t rep = insn.detail->x86.prefix[0];
  return rep == X86_PREFIX_REP || rep == X86_PREFIX_REPNE;
}

// The first instruction of the block that makes the access, by its own
// inputs: each one from `r`, as if it were the faulting one.
std::optional<uint32_t> first_access(std::span<const uint8_t> code, uint32_t block, const Regs& r,
                                     uint32_t address, bool write) {
  Decoder d;
  if (!d.ready()) return std::nullopt;
  const uint8_t* bytes = code.data();
  size_t size = code.size();
  uint64_t at = block;
  for (;;) {
    const uint32_t here = static_cast<uint32_t>(at);
    const cs_insn* insn = d.next(bytes, size, at);
    if (!insn) return std::nullopt;
    if (accesses(*insn, r, address, write)) return here;
    if (ends_block(d, *insn)) return std::nullopt;
  }
}

// A second processor that runs the block again, one instruction at a time,
// from its start with the registers of the fault, on private copies of the
// pages it touches (taken from the faulting space on first touch, with
// their rights): the guest's memory is never written. An instruction whose
// inputs the block has not changed since its start computes what it did
// the first time, and one whose inputs an earlier instruction of the block
// made computes them again, so the replay meets the fault where the run
// did, unless an instruction before it reads a register or memory that a
// later one rewrites (then it may name that earlier instruction, or find
// nothing and leave the search to first_access).
class Replay {
 public:
  explicit Replay(uc_engine* faulted) : faulted_(faulted) {}
  ~Replay() {
    if (uc_) uc_close(uc_);
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  std::optional<FaultSite> run(uint32_t block, uint32_t len, const Regs& r, uint32_t address, bool write) {
    if (!open(r)) return std::nullopt;
    uint32_t eip = block;
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < kMaxSteps; ++i) {
      if (eip - block >= len || std::find(seen.begin(), seen.end(), eip) != seen.end()) return std::nullopt;
      seen.push_back(eip);
      met_ = {};
      uint32_t eflags = 0;
      if (uc_reg_read(uc_, UC_X86_REG_EFLAGS, &eflags) != UC_ERR_OK) return std::nullopt;
      uc_err err = uc_emu_start(uc_, eip, 0, 0, 1);
      if (met_.fault) {
        if (met_.address == address && met_.write == write) return FaultSite{eip, eflags};
        return std::nullopt;  // another fault: the replay went elsewhere
      }
      if (err != UC_ERR_OK || met_.other) return std::nullopt;
      if (uc_reg_read(uc_, UC_X86_REG_EIP, &eip) != UC_ERR_OK) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kMaxSteps = 512;  // more than a block holds
  static constexpr size_t kBufferSize = 1u << 20;

  bool open(const Regs& r) {
    uc_mem_region* regions = nullptr;
    uint32_t n = 0;
    if (uc_mem_regions(faulted_, &regions, &n) != UC_ERR_OK) return false;
    regions_.assign(regions, regions + n);
    uc_free(regions);
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
      uc_ = nullptr;
      return false;
    }
    uc_hook h;
    if (uc_ctl_set_tcg_buffer_size(uc_, kBufferSize) != UC_ERR_OK ||
        uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped), this, 1, 0) != UC_ERR_OK ||
        uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&on_protected), this, 1, 0) != UC_ERR_OK ||
        uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0) != UC_ERR_OK ||
        uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_in), this, 1, 0, UC_X86_INS_IN) != UC_ERR_OK ||
        uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_out), this, 1, 0, UC_X86_INS_OUT) != UC_ERR_OK)
      return false;
    // Flat segments of base 0, as the guest's are; the general registers
    // and the flags of the fault.
    const int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                       UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
    uint32_t v[] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eflags & 0xCD5};
    void* p[9];
    for (int i = 0; i < 9; ++i) p[i] = &v[i];
    return uc_reg_write_batch(uc_, const_cast<int*>(ids), p, 9) == UC_ERR_OK;
  }

  // A page the block touches for the first time: a copy of the faulting
  // space's, with its rights; none there, the access faults.
  bool copy_page(uint64_t address) {
    const uint64_t page = address & ~uint64_t{kPageSize - 1};
    auto it = std::find_if(regions_.begin(), regions_.end(),
                           [&](const uc_mem_region& m) { return m.begin <= page && page <= m.end; });
    if (it == regions_.end()) return false;
    std::vector<uint8_t> bytes(kPageSize);
    return uc_mem_read(faulted_, page, bytes.data(), kPageSize) == UC_ERR_OK &&
           uc_mem_map(uc_, page, kPageSize, static_cast<uint32_t>(it->perms)) == UC_ERR_OK &&
           uc_mem_write(uc_, page, bytes.data(), kPageSize) == UC_ERR_OK;
  }

  void fault(uc_mem_type type, uint64_t address) {
    if (met_.fault || met_.other) return;
    met_.fault = type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT;
    met_.other = !met_.fault;
    met_.address = static_cast<uint32_t>(address);
    met_.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  }

  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    auto* self = static_cast<Replay*>(user);
    if (self->copy_page(address)) return true;
    self->fault(type, address);
    return false;
  }
  static bool on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    static_cast<Replay*>(user)->fault(type, address);
    return false;
  }
  // Gates, exceptions and ports end the replay: the run itself went no
  // further than the fault.
  static void on_interrupt(uc_engine* uc, uint32_t, void* user) {
    static_cast<Replay*>(user)->met_.other = true;
    uc_emu_stop(uc);
  }
  static uint32_t on_in(uc_engine* uc, uint32_t, int, void* user) {
    static_cast<Replay*>(user)->met_.other = true;
    uc_emu_stop(uc);
    return 0xFFFFFFFF;
  }
  static void on_out(uc_engine* uc, uint32_t, int, uint32_t, void* user) {
    static_cast<Replay*>(user)->met_.other = true;
    uc_emu_stop(uc);
  }

  struct Met {
    bool fault = false, other = false, write = false;
    uint32_t address = 0;
  };
  uc_engine* faulted_;
  uc_engine* uc_ = nullptr;
  std::vector<uc_mem_region> regions_;
  Met met_;
};

}  // namespace

std::optional<FaultSite> faulting_instruction(uc_engine* uc, std::span<const uint8_t> code, uint32_t block,
                                              const Regs& r, uint32_t address, bool write) {
  Replay replay(uc);
  if (std::optional<FaultSite> at = replay.run(block, static_cast<uint32_t>(code.size()), r, address, write))
    return at;
  if (std::optional<uint32_t> eip = first_access(code, block, r, address, write)) return FaultSite{*eip, std::nullopt};
  return std::nullopt;
}

std::optional<uint32_t> instruction_reaching(std::span<const uint8_t> code, uint32_t start, uint32_t address) {
  Decoder d;
  if (!d.ready()) return std::nullopt;
  const uint8_t* bytes = code.data();
  size_t size = code.size();
  uint64_t at = start;
  while (at < address) {
    const uint32_t here = static_cast<uint32_t>(at);
    if (!d.next(bytes, size, at)) return address - here < kMaxInstruction ? std::optional<uint32_t>(here) : std::nullopt;
  }
  return static_cast<uint32_t>(at) == address ? std::optional<uint32_t>(address) : std::nullopt;
}

}  // namespace quoll::cpu
