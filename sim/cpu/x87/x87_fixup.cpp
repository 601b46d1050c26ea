#include "cpu/x87/x87_fixup.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <capstone/capstone.h>

#if !defined(__x86_64__) && !defined(__i386__)
#error "the x87 fix-up runs guest instructions on the host's x87 unit: x86 hosts only"
#endif

namespace quoll::cpu {
namespace {

void check_uc(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw X87Error(std::string("x87 fix-up: ") + what + ": " + uc_strerror(err));
    }
}

// FNSAVE/FRSTOR image in the 32-bit protected-mode layout, which is also what
// these instructions use in 64-bit mode without REX.W. Registers are in stack
// order: st[0] is ST(0).
struct [[gnu::packed]] FsaveImage {
    uint16_t cw;
    uint16_t pad0;
    uint16_t sw;
    uint16_t pad1;
    uint16_t tw;
    uint16_t pad2;
    uint32_t fip;
    uint16_t fcs;
    uint16_t fop;
    uint32_t fdp;
    uint16_t fds;
    uint16_t pad3;
    uint8_t st[8][10];
};
static_assert(sizeof(FsaveImage) == 108);

constexpr uint16_t kExceptionMasks = 0x003F;  // IM DM ZM OM UM PM
constexpr uint16_t kErrorSummary = 0x8080;    // B and ES
constexpr uint16_t kExceptionFlags = 0x003F;  // IE DE ZE OE UE PE

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

unsigned top_of(uint16_t sw) { return (sw >> 11) & 7; }

// Saves the host's x87 state, loads `image`, runs the instruction, stores the
// result into `image` and restores the host's state. FNSAVE reinitialises
// the unit, so nothing of the guest survives into host code.
#define QUOLL_X87_ON_HOST(insn)                                              \
    asm volatile("fnsave %0\n\t"                                             \
                 "frstor %1\n\t" insn "\n\t"                                 \
                 "fnsave %1\n\t"                                             \
                 "frstor %0"                                                 \
                 : "=m"(host), "+m"(image))

void run_on_host(X87Op op, FsaveImage& image) {
    FsaveImage host;
    switch (op) {
    case X87Op::f2xm1: QUOLL_X87_ON_HOST("f2xm1"); return;
    case X87Op::fyl2x: QUOLL_X87_ON_HOST("fyl2x"); return;
    case X87Op::fptan: QUOLL_X87_ON_HOST("fptan"); return;
    case X87Op::fpatan: QUOLL_X87_ON_HOST("fpatan"); return;
    case X87Op::fprem1: QUOLL_X87_ON_HOST("fprem1"); return;
    case X87Op::fprem: QUOLL_X87_ON_HOST("fprem"); return;
    case X87Op::fyl2xp1: QUOLL_X87_ON_HOST("fyl2xp1"); return;
    case X87Op::fsincos: QUOLL_X87_ON_HOST("fsincos"); return;
    case X87Op::fsin: QUOLL_X87_ON_HOST("fsin"); return;
    case X87Op::fcos: QUOLL_X87_ON_HOST("fcos"); return;
    }
    throw X87Error("x87 fix-up: unknown instruction 0xD9 " + hex(static_cast<unsigned>(op)));
}

#undef QUOLL_X87_ON_HOST

bool known_op(uint8_t second_byte) {
    switch (static_cast<X87Op>(second_byte)) {
    case X87Op::f2xm1: case X87Op::fyl2x: case X87Op::fptan: case X87Op::fpatan:
    case X87Op::fprem1: case X87Op::fprem: case X87Op::fyl2xp1: case X87Op::fsincos:
    case X87Op::fsin: case X87Op::fcos:
        return true;
    }
    return false;
}

bool wanted_capstone_id(unsigned id) {
    switch (id) {
    case X86_INS_F2XM1: case X86_INS_FYL2X: case X86_INS_FPTAN: case X86_INS_FPATAN:
    case X86_INS_FPREM1: case X86_INS_FPREM: case X86_INS_FYL2XP1: case X86_INS_FSINCOS:
    case X86_INS_FSIN: case X86_INS_FCOS:
        return true;
    default:
        return false;
    }
}

// The prefixes a site may carry. Never LOCK: a locked one raises #UD.
bool site_prefix(uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

class Disassembler {
public:
    Disassembler() {
        if (cs_err err = cs_open(CS_ARCH_X86, CS_MODE_32, &handle_); err != CS_ERR_OK) {
            throw X87Error(std::string("x87 fix-up: cs_open failed: ") + cs_strerror(err));
        }
        insn_ = cs_malloc(handle_);
        if (insn_ == nullptr) {
            cs_err err = cs_errno(handle_);
            cs_close(&handle_);
            throw X87Error(std::string("x87 fix-up: cs_malloc failed: ") + cs_strerror(err));
        }
    }
    ~Disassembler() {
        cs_free(insn_, 1);
        cs_close(&handle_);
    }
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    // Decodes one instruction and advances past it; false (nothing advanced)
    // if the bytes do not decode.
    bool next(const uint8_t*& code, size_t& size, uint64_t& address) {
        return cs_disasm_iter(handle_, &code, &size, &address, insn_);
    }
    const cs_insn& insn() const { return *insn_; }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

}  // namespace

const char* x87_op_name(X87Op op) {
    switch (op) {
    case X87Op::f2xm1: return "F2XM1";
    case X87Op::fyl2x: return "FYL2X";
    case X87Op::fptan: return "FPTAN";
    case X87Op::fpatan: return "FPATAN";
    case X87Op::fprem1: return "FPREM1";
    case X87Op::fprem: return "FPREM";
    case X87Op::fyl2xp1: return "FYL2XP1";
    case X87Op::fsincos: return "FSINCOS";
    case X87Op::fsin: return "FSIN";
    case X87Op::fcos: return "FCOS";
    }
    return "?";
}

std::optional<X87Site> x87_site_at(std::span<const uint8_t> insn, uint32_t address) {
    const size_t n = insn.size();
    if (n < 2 || n > 15 || insn[n - 2] != 0xD9 || !known_op(insn[n - 1])) return std::nullopt;
    for (size_t i = 0; i + 2 < n; ++i)
        if (!site_prefix(insn[i])) return std::nullopt;
    return X87Site{address, static_cast<uint8_t>(n), static_cast<X87Op>(insn[n - 1])};
}

std::vector<X87Site> find_x87_sites(std::span<const uint8_t> code, uint32_t base) {
    if (code.size() > uint64_t{0x100000000} - base) {
        throw X87Error("x87 fix-up: code section at " + hex(base) + " of " +
                       std::to_string(code.size()) + " bytes runs past the 4 GiB address space");
    }
    Disassembler dis;
    std::vector<X87Site> sites;
    const uint8_t* p = code.data();
    size_t left = code.size();
    uint64_t address = base;
    while (left > 0) {
        if (!dis.next(p, left, address)) {
            ++p;
            --left;
            ++address;
            continue;
        }
        const cs_insn& insn = dis.insn();
        if (!wanted_capstone_id(insn.id) || insn.size < 2) continue;
        // These instructions have no operands: the bytes are prefixes, D9, op.
        const uint8_t* bytes = insn.bytes;
        const size_t n = insn.size;
        if (bytes[n - 2] != 0xD9 || !known_op(bytes[n - 1])) continue;
        bool locked = false;
        for (size_t i = 0; i + 2 < n; ++i) locked |= bytes[i] == 0xF0;
        if (locked) continue;
        sites.push_back(X87Site{static_cast<uint32_t>(insn.address), static_cast<uint8_t>(n),
                                static_cast<X87Op>(bytes[n - 1])});
    }
    return sites;
}

void reset_fpu_state(uc_engine* uc) {
    uint16_t cw = 0x037F, sw = 0, tag = 0xFFFF, fop = 0, fcs = 0, fds = 0;
    uint64_t fip = 0, fdp = 0;
    uint32_t mxcsr = 0x1F80;
    // The control word goes in first so that the engine's rounding and
    // precision follow it before anything else is touched.
    check_uc(uc_reg_write(uc, UC_X86_REG_FPCW, &cw), "writing the x87 control word");
    check_uc(uc_reg_write(uc, UC_X86_REG_FPSW, &sw), "writing the x87 status word");
    check_uc(uc_reg_write(uc, UC_X86_REG_FPTAG, &tag), "writing the x87 tag word");
    check_uc(uc_reg_write(uc, UC_X86_REG_FIP, &fip), "writing the x87 instruction pointer");
    check_uc(uc_reg_write(uc, UC_X86_REG_FCS, &fcs), "writing the x87 instruction selector");
    check_uc(uc_reg_write(uc, UC_X86_REG_FDP, &fdp), "writing the x87 data pointer");
    check_uc(uc_reg_write(uc, UC_X86_REG_FDS, &fds), "writing the x87 data selector");
    check_uc(uc_reg_write(uc, UC_X86_REG_FOP, &fop), "writing the x87 last opcode");
    check_uc(uc_reg_write(uc, UC_X86_REG_MXCSR, &mxcsr), "writing MXCSR");
}

void execute_on_host(uc_engine* uc, const X87Site& site) {
    if (!known_op(static_cast<uint8_t>(site.op)) || site.length < 2) {
        throw X87Error("x87 fix-up: bad site at " + hex(site.address));
    }
    uint16_t cw = 0, sw = 0, tag = 0;
    std::array<std::array<uint8_t, 10>, 8> physical{};
    check_uc(uc_reg_read(uc, UC_X86_REG_FPCW, &cw), "reading the x87 control word");
    check_uc(uc_reg_read(uc, UC_X86_REG_FPSW, &sw), "reading the x87 status word");
    check_uc(uc_reg_read(uc, UC_X86_REG_FPTAG, &tag), "reading the x87 tag word");
    for (int i = 0; i < 8; ++i) {
        check_uc(uc_reg_read(uc, UC_X86_REG_FP0 + i, physical[i].data()), "reading an x87 register");
    }

    FsaveImage image{};
    // Every exception masked on the host: the host must never trap on the
    // guest's behalf. ES and B are cleared so FRSTOR leaves nothing pending;
    // both are recomputed from the guest's masks afterwards.
    image.cw = cw | kExceptionMasks;
    image.sw = sw & ~kErrorSummary;
    image.tw = tag;
    const unsigned top = top_of(sw);
    for (unsigned i = 0; i < 8; ++i) std::memcpy(image.st[i], physical[(top + i) & 7].data(), 10);

    run_on_host(site.op, image);

    uint16_t new_sw = image.sw & ~kErrorSummary;
    if ((new_sw & kExceptionFlags & ~cw) != 0 || (sw & kErrorSummary) != 0) new_sw |= kErrorSummary;
    uint16_t new_tag = image.tw;
    const unsigned new_top = top_of(new_sw);
    for (unsigned i = 0; i < 8; ++i) std::memcpy(physical[(new_top + i) & 7].data(), image.st[i], 10);
    uint64_t fip = site.address;
    uint32_t eip = site.address + site.length;

    // Physical registers do not depend on TOP, so the order of these writes
    // does not matter; EIP goes last as it ends the current block.
    check_uc(uc_reg_write(uc, UC_X86_REG_FPSW, &new_sw), "writing the x87 status word");
    check_uc(uc_reg_write(uc, UC_X86_REG_FPTAG, &new_tag), "writing the x87 tag word");
    for (int i = 0; i < 8; ++i) {
        check_uc(uc_reg_write(uc, UC_X86_REG_FP0 + i, physical[i].data()), "writing an x87 register");
    }
    check_uc(uc_reg_write(uc, UC_X86_REG_FIP, &fip), "writing the x87 instruction pointer");
    check_uc(uc_reg_write(uc, UC_X86_REG_EIP, &eip), "writing EIP");
}

X87Fixup::X87Fixup(uc_engine* uc) : uc_(uc) {
    if (uc == nullptr) throw X87Error("x87 fix-up: no engine");
}

X87Fixup::~X87Fixup() {
    for (auto& [address, entry] : entries_) {
        if (uc_err err = uc_hook_del(uc_, entry->hook); err != UC_ERR_OK) {
            // A destructor cannot throw; the engine is going away anyway.
            std::fprintf(stderr, "x87 fix-up: removing the hook at 0x%08x failed: %s\n",
                         static_cast<unsigned>(address), uc_strerror(err));
        }
    }
}

void X87Fixup::add_sites(std::span<const X87Site> sites) {
    for (const X87Site& site : sites) {
        if (entries_.contains(site.address)) continue;
        if (!known_op(static_cast<uint8_t>(site.op)) || site.length < 2) {
            throw X87Error("x87 fix-up: bad site at " + hex(site.address));
        }
        auto entry = std::make_unique<Entry>(Entry{this, site, 0});
        check_uc(uc_hook_add(uc_, &entry->hook, UC_HOOK_CODE, reinterpret_cast<void*>(&X87Fixup::on_code),
                             entry.get(), site.address, site.address),
                 "adding a code hook");
        entries_.emplace(site.address, std::move(entry));
        // Code already translated must see the new hook.
        check_uc(uc_ctl_remove_cache(uc_, uint64_t{site.address}, uint64_t{site.address} + site.length),
                 "dropping translated code at a site");
    }
}

void X87Fixup::remove_sites(uint32_t begin, uint32_t end) {
    auto it = entries_.lower_bound(begin);
    while (it != entries_.end() && it->first < end) {
        check_uc(uc_hook_del(uc_, it->second->hook), "removing a code hook");
        it = entries_.erase(it);
    }
}

void X87Fixup::rethrow_if_failed() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void X87Fixup::on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user_data) {
    auto* entry = static_cast<Entry*>(user_data);
    if (entry->owner->held_) {
        if (uc_err err = uc_emu_stop(uc); err != UC_ERR_OK) {
            entry->owner->error_ = std::make_exception_ptr(X87Error(
                "x87 fix-up: stopping the engine at a held site at " + hex(address) + " failed: " + uc_strerror(err)));
        }
        return;
    }
    try {
        // What runs is the instruction at the address now, which the guest
        // may have rewritten since the scan: another of the ten (run as
        // that one), or something else (left to the engine).
        std::array<uint8_t, 15> insn{};
        if (size < 2 || size > insn.size()) return;
        check_uc(uc_mem_read(uc, address, insn.data(), size), "reading a site's bytes");
        std::optional<X87Site> now = x87_site_at(std::span<const uint8_t>(insn.data(), size),
                                                 static_cast<uint32_t>(address));
        if (!now) return;
        execute_on_host(uc, *now);
        ++entry->owner->executed_;
    } catch (...) {
        entry->owner->error_ = std::current_exception();
        if (uc_err err = uc_emu_stop(uc); err != UC_ERR_OK) {
            entry->owner->error_ = std::make_exception_ptr(X87Error(
                "x87 fix-up: stopping the engine after a failed site at " + hex(address) +
                " failed: " + uc_strerror(err)));
        }
    }
}

}  // namespace quoll::cpu
