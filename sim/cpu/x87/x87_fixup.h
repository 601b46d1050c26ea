// x87 fix-up: gives ten x87 instructions the results a real processor gives.
//
// Unicorn computes FSIN, FCOS, FSINCOS, FPTAN, FPATAN, FYL2X, FYL2XP1, F2XM1,
// FPREM and FPREM1 in host doubles (the low bits of the 64-bit mantissa are
// lost), leaves the stack unpopped on FYL2X of zero or a negative value, and
// computes FSIN/FCOS of 2^63 instead of leaving the operand alone with C2 set.
// We find these instructions in each loaded code section, put a code hook on
// each one's address, and in the hook run the instruction on the host's own
// x87 unit against the engine's x87 state, then move EIP past it so the
// engine never executes it.
//
// Unmasked exceptions: the engine itself never delivers #MF for x87
// instructions; it gives the masked response and sets ES and B in the status
// word when a raised flag is unmasked. The fix-up does the same, so these ten
// instructions behave like every other x87 instruction of the engine.
//
// How the engine exposes the x87 state (Unicorn 2.1, found by experiment):
//  - UC_X86_REG_ST0..ST7 are relative to TOP; UC_X86_REG_FP0..FP7 are the
//    physical registers. Both are 10 bytes: 8-byte mantissa, then sign and
//    exponent, the same layout as in an FSAVE image.
//  - UC_X86_REG_FPSW carries TOP in bits 11-13; writing it sets TOP.
//  - UC_X86_REG_FPTAG is the full two-bits-a-register tag word indexed by
//    physical register (FP7 in bits 15-14), classified on read; on write the
//    engine keeps only "empty (11) or not".
//  - UC_X86_REG_FIP and UC_X86_REG_FDP are 8 bytes wide on read and write.
//    The engine updates FIP on each x87 instruction but never FOP.
//  - A new engine starts with control word 0 (24-bit precision), status 0,
//    every tag "valid" and MXCSR 0: see reset_fpu_state.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <unicorn/unicorn.h>

namespace quoll::cpu {

// The instruction at a site: the value is its second opcode byte after D9.
enum class X87Op : uint8_t {
    f2xm1 = 0xF0,
    fyl2x = 0xF1,
    fptan = 0xF2,
    fpatan = 0xF3,
    fprem1 = 0xF5,
    fprem = 0xF8,
    fyl2xp1 = 0xF9,
    fsincos = 0xFB,
    fsin = 0xFE,
    fcos = 0xFF,
};

const char* x87_op_name(X87Op op);

// One instruction to run on the host. `length` counts any prefixes, so
// address + length is the next instruction.
struct X87Site {
    uint32_t address = 0;
    uint8_t length = 0;
    X87Op op = X87Op::fsin;
    bool operator==(const X87Site&) const = default;
};

// Every failure of the engine, of the disassembler or of the fix-up itself.
class X87Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Scans machine code loaded at guest address `base` (a code section): linear
// sweep in 32-bit mode, undecodable bytes skipped one at a time. A LOCK
// prefixed one is not a site (the processor and the engine raise #UD); its
// D9 byte may still become one, which only a jump to it would reach. Sites
// come out in address order.
std::vector<X87Site> find_x87_sites(std::span<const uint8_t> code, uint32_t base);

// The site that the instruction bytes `insn` at `address` are, if they are
// one: prefixes (segment, operand or address size, REP; never LOCK), D9 and
// one of the ten second bytes. How a hook tells what is at its address now,
// whatever was found there before.
std::optional<X87Site> x87_site_at(std::span<const uint8_t> insn, uint32_t address);

// Puts the engine's x87 and SSE state in the processor's reset state, as
// FNINIT and a fresh MXCSR leave it: control word 0x037F, status word 0, all
// tags empty, instruction and data pointers 0, MXCSR 0x1F80. Every new thread
// context needs it, since a new engine starts with 24-bit precision.
void reset_fpu_state(uc_engine* uc);

// Runs the site's instruction on the host x87 unit against the engine's x87
// state, writes the resulting state back and sets EIP to address + length.
// The guest's control word is in force during the instruction (precision and
// rounding); the host's own x87 state is saved before and restored after.
void execute_on_host(uc_engine* uc, const X87Site& site);

// The code hooks of one engine (one engine a process). Install after the code
// is mapped and written; remove the sites of a section before unmapping or
// replacing it. Destroy before uc_close of the engine. Not copyable or
// movable: each hook keeps a pointer into this object.
class X87Fixup {
public:
    explicit X87Fixup(uc_engine* uc);
    ~X87Fixup();
    X87Fixup(const X87Fixup&) = delete;
    X87Fixup& operator=(const X87Fixup&) = delete;

    // Adds one code hook per site; a site already hooked is skipped.
    void add_sites(std::span<const X87Site> sites);
    // Removes the hooks of the sites with begin <= address < end.
    void remove_sites(uint32_t begin, uint32_t end);
    std::size_t site_count() const { return entries_.size(); }
    // How many times a site ran on the host so far: each one changed the
    // x87 state behind the engine's back.
    std::uint64_t executed() const { return executed_; }
    // While held, a site's hook runs nothing and stops the engine (the
    // engine holds the sites once the run has met a fault).
    void hold(bool on) { held_ = on; }

    // A failure inside a hook cannot travel through the engine: the hook
    // stops emulation and keeps the error. Call after each uc_emu_start;
    // throws the kept error, if any, and forgets it.
    void rethrow_if_failed();

private:
    struct Entry {
        X87Fixup* owner;
        X87Site site;
        uc_hook hook;
    };
    static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user_data);

    uc_engine* uc_;
    std::map<uint32_t, std::unique_ptr<Entry>> entries_;
    std::exception_ptr error_;
    std::uint64_t executed_ = 0;
    bool held_ = false;
};

}  // namespace quoll::cpu
