/*
 * Runs short hand-assembled programs in a 32-bit Unicorn guest with the x87 fix-up hooked in, then
 * checks the FPU state they leave, down to the last bit. Single-instruction tests go through
 * run_in_guest, which writes operands to guest memory, loads them, executes one instruction and
 * reads the registers back. The broad comparison sets that beside host_reference, which executes
 * the same instruction on the host's FPU through inline assembly, so the host must be x86. Other
 * tests hold results to architectural values, or drive a Guest directly for loops, hook removal
 * and reset. Operands travel as ten raw bytes, so no conversion can hide a difference.
 */
#include "cpu/x87/x87_fixup.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quoll::cpu::X87Fixup;
using quoll::cpu::X87Op;
using quoll::cpu::X87Site;

using Reg80 = std::array<uint8_t, 10>;

// Keeps the ten bytes that carry the value. A long double occupies 12 or 16 bytes in memory on
// x86, and the rest is padding that must not reach a byte-wise comparison.
Reg80 reg80(long double value) {
    static_assert(sizeof(long double) >= 10, "needs an x87 long double on the host");
    Reg80 r{};
    std::memcpy(r.data(), &value, 10);
    return r;
}

// Builds a value from its fields, low bytes first: mantissa in bytes 0 to 7, sign and exponent in
// 8 and 9. The exponent bias is 0x3FFF and the mantissa's integer bit is explicit, so (0x403E,
// 0x8000000000000000) is 1.0 * 2^63.
Reg80 reg80_bits(uint16_t sign_exponent, uint64_t mantissa) {
    Reg80 r{};
    std::memcpy(r.data(), &mantissa, 8);
    std::memcpy(r.data() + 8, &sign_exponent, 2);
    return r;
}

// Prints sign and exponent, then mantissa: 1.0 gives 3fff:8000000000000000. The text is one-to-one
// with the bytes, so tests compare these strings for bit equality and get readable failures.
std::string show(const Reg80& r) {
    uint64_t mantissa;
    uint16_t se;
    std::memcpy(&mantissa, r.data(), 8);
    std::memcpy(&se, r.data() + 8, 2);
    std::ostringstream out;
    out << std::hex << std::setfill('0') << std::setw(4) << se << ':' << std::setw(16) << mantissa;
    return out.str();
}

// The x87 state as the stack sees it: st[0] is ST(0).
struct X87State {
    // The tag word holds two bits for each physical register, with register 7 in the top pair,
    // whereas st is numbered from the top of the stack. Relating the two needs TOP from the status
    // word.
    uint16_t cw = 0, sw = 0, tag = 0;
    std::array<Reg80, 8> st{};
    bool operator==(const X87State&) const = default;
};

std::string show(const X87State& s) {
    std::ostringstream out;
    out << std::hex << "cw=" << s.cw << " sw=" << s.sw << " top=" << ((s.sw >> 11) & 7) << " tag=" << s.tag;
    for (int i = 0; i < 8; ++i) out << "\n    ST" << i << "=" << show(s.st[i]);
    return out.str();
}

// The 32-bit protected-mode image that fnsave writes: 28 bytes of environment, then eight
// registers of 10 bytes, 108 in all. The registers are stored in stack order, ST(0) first, so they
// copy straight into X87State::st without turning by TOP.
struct [[gnu::packed]] Fsave {
    uint16_t cw, pad0, sw, pad1, tw, pad2;
    uint32_t fip;
    uint16_t fcs, fop;
    uint32_t fdp;
    uint16_t fds, pad3;
    uint8_t st[8][10];
};
static_assert(sizeof(Fsave) == 108);

// The reference: the host x87 unit running the same instruction on the same
// operands, loaded the way the guest code below loads them.
#define REFERENCE(insn)                                                               \
    asm volatile("fnsave %[saved]\n\t"                                                \
                 "fldcw %[cw]\n\t"                                                    \
                 "fldt %[b]\n\t"                                                      \
                 "fldt %[a]\n\t" insn "\n\t"                                          \
                 "fnsave %[out]\n\t"                                                  \
                 "frstor %[saved]"                                                    \
                 : [saved] "=m"(saved), [out] "=m"(out)                               \
                 : [cw] "m"(cw), [a] "m"(*reinterpret_cast<const uint8_t(*)[10]>(a.data())), \
                   [b] "m"(*reinterpret_cast<const uint8_t(*)[10]>(b.data())))

// The opening fnsave both stores the host's x87 state and reinitialises the unit, so the operands
// go onto an empty stack with TOP at 0, as in a new guest. The closing frstor puts the host's
// state back; without it the compiler's own x87 use would find a changed control word and stack.
X87State host_reference(X87Op op, uint16_t cw, const Reg80& a, const Reg80& b) {
    Fsave saved{}, out{};
    switch (op) {
    case X87Op::f2xm1: REFERENCE("f2xm1"); break;
    case X87Op::fyl2x: REFERENCE("fyl2x"); break;
    case X87Op::fptan: REFERENCE("fptan"); break;
    case X87Op::fpatan: REFERENCE("fpatan"); break;
    case X87Op::fprem1: REFERENCE("fprem1"); break;
    case X87Op::fprem: REFERENCE("fprem"); break;
    case X87Op::fyl2xp1: REFERENCE("fyl2xp1"); break;
    case X87Op::fsincos: REFERENCE("fsincos"); break;
    case X87Op::fsin: REFERENCE("fsin"); break;
    case X87Op::fcos: REFERENCE("fcos"); break;
    }
    // Only what a guest can be compared on is copied. The instruction and data pointers in the
    // image are host addresses and would never match.
    X87State s;
    s.cw = out.cw;
    s.sw = out.sw;
    s.tag = out.tw;
    for (int i = 0; i < 8; ++i) std::memcpy(s.st[i].data(), out.st[i], 10);
    return s;
}
#undef REFERENCE

// Turns a Unicorn error into an exception, so a failed set-up step ends the test there rather than
// letting it compare a state that was never produced.
void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

struct EngineCloser {
    void operator()(uc_engine* uc) const { uc_close(uc); }
};

constexpr uint32_t kCode = 0x00401000;
constexpr uint32_t kData = 0x00500000;
constexpr uint32_t kStack = 0x00600000;
constexpr uint32_t kControlWord = kData;      // 2 bytes
constexpr uint32_t kOperandB = kData + 0x10;  // 10 bytes, loaded first: ST(1)
constexpr uint32_t kOperandA = kData + 0x20;  // 10 bytes, loaded last: ST(0)
constexpr uint32_t kOut = kData + 0x40;

// Appends a little-endian 32-bit address: 0x00500010 becomes 10 00 50 00.
void put32(std::vector<uint8_t>& code, uint32_t v) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// In this and the next two helpers the ModRM byte has mod 00 and r/m 101, which in 32-bit code
// means an absolute address follows. The middle three bits pick the operation: 0x2D is /5, a load,
// and 0x3D is /7, a store that pops.
void fldcw(std::vector<uint8_t>& code, uint32_t at) { code.insert(code.end(), {0xD9, 0x2D}); put32(code, at); }
void fld_tbyte(std::vector<uint8_t>& code, uint32_t at) { code.insert(code.end(), {0xDB, 0x2D}); put32(code, at); }
void fstp_tbyte(std::vector<uint8_t>& code, uint32_t at) { code.insert(code.end(), {0xDB, 0x3D}); put32(code, at); }
// Relies on each X87Op enumerator having the value of the instruction's second opcode byte, so
// fsin is emitted as D9 FE.
void op(std::vector<uint8_t>& code, X87Op o) { code.insert(code.end(), {0xD9, static_cast<uint8_t>(o)}); }

// One engine with code, data and stack pages, its x87 state reset and the
// fix-up installed for whatever code it runs.
class Guest {
public:
    Guest() {
        uc_engine* raw = nullptr;
        check(uc_open(UC_ARCH_X86, UC_MODE_32, &raw), "uc_open");
        // Ownership passes to engine_ before anything else can throw, so a failing map or register
        // write below still closes the engine.
        engine_.reset(raw);
        check(uc_mem_map(uc(), kCode, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map code");
        check(uc_mem_map(uc(), kData, 0x1000, UC_PROT_READ | UC_PROT_WRITE), "map data");
        check(uc_mem_map(uc(), kStack, 0x1000, UC_PROT_READ | UC_PROT_WRITE), "map stack");
        // ESP becomes 0x00600FF0, 16 bytes below the end of the mapped stack page.
        uint32_t esp = kStack + 0x1000 - 16;
        check(uc_reg_write(uc(), UC_X86_REG_ESP, &esp), "esp");
        quoll::cpu::reset_fpu_state(uc());
        fixup_.emplace(uc());
    }
    uc_engine* uc() const { return engine_.get(); }
    X87Fixup& fixup() { return *fixup_; }

    void write(uint32_t at, const void* bytes, size_t n) { check(uc_mem_write(uc(), at, bytes, n), "write"); }

    // Loads the code, hooks its sites and runs it to its end.
    void run(const std::vector<uint8_t>& code, bool with_fixup = true) {
        write(kCode, code.data(), code.size());
        // Sites are found in the same bytes that were just written and given at their guest
        // addresses. Passing with_fixup as false only skips this step; hooks added earlier stay in
        // place.
        if (with_fixup) fixup().add_sites(quoll::cpu::find_x87_sites(code, kCode));
        check(uc_emu_start(uc(), kCode, kCode + code.size(), 0, 0), "uc_emu_start");
        // Comes before the EIP check, so a failure kept by the fix-up is reported as itself and
        // not as a guest that stopped early.
        fixup().rethrow_if_failed();
        uint32_t eip = 0;
        check(uc_reg_read(uc(), UC_X86_REG_EIP, &eip), "eip");
        // uc_emu_start can return success without reaching the end address, for instance after a
        // stop request, so its status alone does not show that the whole program ran.
        if (eip != kCode + code.size()) throw std::runtime_error("guest stopped early");
    }

    X87State state() const {
        X87State s;
        check(uc_reg_read(uc(), UC_X86_REG_FPCW, &s.cw), "fpcw");
        check(uc_reg_read(uc(), UC_X86_REG_FPSW, &s.sw), "fpsw");
        check(uc_reg_read(uc(), UC_X86_REG_FPTAG, &s.tag), "fptag");
        for (int i = 0; i < 8; ++i) check(uc_reg_read(uc(), UC_X86_REG_ST0 + i, s.st[i].data()), "st");
        return s;
    }

    Reg80 read80(uint32_t at) const {
        Reg80 r{};
        check(uc_mem_read(uc(), at, r.data(), r.size()), "read");
        return r;
    }

private:
    std::unique_ptr<uc_engine, EngineCloser> engine_;
    std::optional<X87Fixup> fixup_;  // declared last: its hooks go before the engine
};

// Runs `fldcw cw; fld b; fld a; <op>` in a guest and returns its x87 state.
X87State run_in_guest(X87Op o, uint16_t cw, const Reg80& a, const Reg80& b) {
    Guest g;
    g.write(kControlWord, &cw, 2);
    g.write(kOperandA, a.data(), 10);
    g.write(kOperandB, b.data(), 10);
    std::vector<uint8_t> code;
    fldcw(code, kControlWord);
    fld_tbyte(code, kOperandB);
    fld_tbyte(code, kOperandA);
    op(code, o);
    g.run(code);
    return g.state();
}

// The condition bits are not contiguous: C0 to C2 are bits 8 to 10, C3 is bit 14, and TOP lies
// between them in bits 11 to 13.
constexpr uint16_t kSwC0 = 0x0100, kSwC1 = 0x0200, kSwC2 = 0x0400, kSwC3 = 0x4000;
constexpr uint16_t kSwIE = 0x0001, kSwZE = 0x0004, kSwES = 0x0080, kSwB = 0x8000;
unsigned top(uint16_t sw) { return (sw >> 11) & 7; }

const Reg80 kOne = reg80(1.0L);
// The first magnitude the trigonometric instructions refuse, since they accept operands strictly
// below 2^63.
const Reg80 kTwoTo63 = reg80_bits(0x403E, 0x8000000000000000ull);
const Reg80 kMinusInfinity = reg80_bits(0xFFFF, 0x8000000000000000ull);
// The negative quiet NaN that the x87 produces as its masked answer to an invalid operation.
const Reg80 kDefaultNaN = reg80_bits(0xFFFF, 0xC000000000000000ull);

TEST(X87Fixup, MatchesTheHostBitForBit) {
    const X87Op ops[] = {X87Op::fsin,  X87Op::fcos,   X87Op::fsincos, X87Op::fptan,   X87Op::fpatan,
                         X87Op::fyl2x, X87Op::fyl2xp1, X87Op::f2xm1,  X87Op::fprem,  X87Op::fprem1};
    struct Operands {
        const char* name;
        Reg80 a, b;  // a is ST(0), b is ST(1)
    };
    // Includes operands outside some instructions' defined range, such as f2xm1 of 12345.67, where
    // the host's answer is the only yardstick. For the remainders, exponent gaps of 64 or more
    // stop with a partial result and C2 set: 2^63 by 1 has a gap of 63 and completes, 2^64 + ulp
    // by 1 does not, and 1e30 by 3 has a gap of 98.
    const Operands operands[] = {
        {"0.7, 3", reg80(0.7L), reg80(3.0L)},
        {"1/3, -0.3", reg80(1.0L / 3.0L), reg80(-0.3L)},
        {"pi (extended), 2", reg80(3.14159265358979323846264338327950288L), reg80(2.0L)},
        {"-0.75, 10", reg80(-0.75L), reg80(10.0L)},
        {"1e-10, 1e10", reg80(1e-10L), reg80(1e10L)},
        {"12345.678901234567, 0.1", reg80(12345.678901234567L), reg80(0.1L)},
        {"1e30, 3 (partial remainder)", reg80(1e30L), reg80(3.0L)},
        {"2^63, 1", kTwoTo63, kOne},
        {"2^64 + ulp, 1", reg80_bits(0x403F, 0x8000000000000001ull), kOne},
        {"-0, 1", reg80(-0.0L), kOne},
        {"0, 1", reg80(0.0L), kOne},
        {"-1, 1", reg80(-1.0L), kOne},
        {"+inf, 1", reg80(INFINITY), kOne},
        {"0.9999999999, -inf", reg80(0.9999999999L), reg80(-INFINITY)},
        {"smallest normal, 5", reg80_bits(0x0001, 0x8000000000000000ull), reg80(5.0L)},
    };
    // All three mask every exception and select 64-bit precision; they differ in the rounding
    // field, bits 10 and 11. 0x037F has 00 there, round to nearest.
    const uint16_t control_words[] = {0x037F, 0x0F7F /* round toward zero */, 0x077F /* round down */};
    for (X87Op o : ops) {
        for (const Operands& in : operands) {
            for (uint16_t cw : control_words) {
                const X87State expected = host_reference(o, cw, in.a, in.b);
                const X87State got = run_in_guest(o, cw, in.a, in.b);
                EXPECT_EQ(got, expected) << quoll::cpu::x87_op_name(o) << " of " << in.name << ", cw " << std::hex
                                         << cw << "\n  guest: " << show(got) << "\n  host:  " << show(expected);
            }
        }
    }
}

TEST(X87Fixup, Fyl2xOfZeroOrNegativePops) {
    struct Case {
        const char* name;
        Reg80 x;
        Reg80 result;
        uint16_t flag;
    };
    const Case cases[] = {
        {"log2 of +0 is -inf, divide by zero", reg80(0.0L), kMinusInfinity, kSwZE},
        {"log2 of -0 is -inf, divide by zero", reg80(-0.0L), kMinusInfinity, kSwZE},
        {"log2 of -1 is the default NaN, invalid", reg80(-1.0L), kDefaultNaN, kSwIE},
        {"log2 of -inf is the default NaN, invalid", reg80(-INFINITY), kDefaultNaN, kSwIE},
    };
    for (const Case& c : cases) {
        // fyl2x computes ST(1) * log2(ST(0)) and pops. With 1 in ST(1) the result is the logarithm
        // itself.
        const X87State s = run_in_guest(X87Op::fyl2x, 0x037F, c.x, kOne);
        EXPECT_EQ(top(s.sw), 7u) << c.name << ": one register left on the stack\n  " << show(s);
        // The result is in physical register 7, tagged 10 (NaN or infinity); the rest empty.
        EXPECT_EQ(s.tag, 0xBFFF) << c.name << "\n  " << show(s);
        EXPECT_EQ(show(s.st[0]), show(c.result)) << c.name;
        // 0x3F covers the six exception flags, so equality also demands that no second flag, such
        // as precision, is raised.
        EXPECT_EQ(s.sw & 0x3F, c.flag) << c.name << "\n  " << show(s);
    }
}

TEST(X87Fixup, OutOfRangeOperandIsLeftAloneWithC2) {
    const X87Op ops[] = {X87Op::fsin, X87Op::fcos, X87Op::fsincos, X87Op::fptan};
    // 2^63, its negative and a far larger value: the limit applies to the magnitude, and the first
    // two sit exactly on it.
    const Reg80 operands[] = {kTwoTo63, reg80_bits(0xC03E, 0x8000000000000000ull), reg80(1e300L)};
    for (X87Op o : ops) {
        for (const Reg80& x : operands) {
            const X87State s = run_in_guest(o, 0x037F, x, kOne);
            const std::string what = std::string(quoll::cpu::x87_op_name(o)) + " of " + show(x);
            EXPECT_EQ(show(s.st[0]), show(x)) << what;
            EXPECT_EQ(show(s.st[1]), show(kOne)) << what;
            EXPECT_EQ(top(s.sw), 6u) << what << ": nothing pushed or popped";
            EXPECT_NE(s.sw & kSwC2, 0) << what << "\n  " << show(s);
        }
    }
}

TEST(X87Fixup, PushesAndQuotientBits) {
    {
        // fptan replaces ST(0) with the tangent and then pushes 1.0, so TOP goes from 6 to 5.
        const X87State s = run_in_guest(X87Op::fptan, 0x037F, reg80(0.5L), kOne);
        EXPECT_EQ(top(s.sw), 5u) << "FPTAN pushes\n  " << show(s);
        EXPECT_EQ(show(s.st[0]), show(kOne)) << "FPTAN pushes 1.0";
        EXPECT_EQ(s.sw & kSwC2, 0) << "FPTAN in range clears C2";
    }
    {
        const Reg80 x = reg80(0.5L);
        const X87State s = run_in_guest(X87Op::fsincos, 0x037F, x, kOne);
        const X87State sin = run_in_guest(X87Op::fsin, 0x037F, x, kOne);
        const X87State cos = run_in_guest(X87Op::fcos, 0x037F, x, kOne);
        EXPECT_EQ(top(s.sw), 5u) << "FSINCOS pushes\n  " << show(s);
        EXPECT_EQ(show(s.st[0]), show(cos.st[0])) << "FSINCOS leaves the cosine on top";
        EXPECT_EQ(show(s.st[1]), show(sin.st[0])) << "and the sine under it";
        // The untouched second operand has moved from ST(1) to ST(2) because of the push.
        EXPECT_EQ(show(s.st[2]), show(kOne));
    }
    struct Remainder {
        X87Op op;
        long double dividend, divisor, remainder;
        uint16_t quotient_bits;  // C0 = Q2, C3 = Q1, C1 = Q0
    };
    // The low three quotient bits are scattered over the condition bits. 13 / 2 truncates to 6,
    // binary 110, so Q2 sets C0, Q1 sets C3 and C1 stays clear; 8 is binary 1000, whose low three
    // bits are all zero. fprem1 rounds the quotient to nearest instead: 7 / 2 = 3.5 goes to the
    // even 4, leaving 7 - 8 = -1.
    const Remainder cases[] = {
        {X87Op::fprem, 13.0L, 2.0L, 1.0L, kSwC0 | kSwC3},           // q = 6
        {X87Op::fprem, 11.0L, 2.0L, 1.0L, kSwC0 | kSwC1},           // q = 5
        {X87Op::fprem, 15.0L, 2.0L, 1.0L, kSwC0 | kSwC3 | kSwC1},   // q = 7
        {X87Op::fprem, 17.0L, 2.0L, 1.0L, 0},                       // q = 8
        {X87Op::fprem, -7.0L, 2.0L, -1.0L, kSwC3 | kSwC1},          // q = 3
        {X87Op::fprem1, 7.0L, 2.0L, -1.0L, kSwC0},                  // q = 4 (nearest)
        {X87Op::fprem1, 5.0L, 2.0L, 1.0L, kSwC3},                   // q = 2 (ties to even)
    };
    for (const Remainder& c : cases) {
        const X87State s = run_in_guest(c.op, 0x037F, reg80(c.dividend), reg80(c.divisor));
        const std::string what = std::string(quoll::cpu::x87_op_name(c.op)) + " " +
                                 std::to_string(static_cast<double>(c.dividend)) + " by " +
                                 std::to_string(static_cast<double>(c.divisor));
        EXPECT_EQ(show(s.st[0]), show(reg80(c.remainder))) << what;
        // C2 is in the mask but in none of the expected values, so this also requires the
        // reduction to have finished.
        EXPECT_EQ(s.sw & (kSwC0 | kSwC1 | kSwC2 | kSwC3), c.quotient_bits) << what << "\n  " << show(s);
        EXPECT_EQ(top(s.sw), 6u) << what;
    }
}

// The engine gives the masked response even when the guest unmasks an
// exception, and flags it with ES and B; the fix-up follows the engine.
TEST(X87Fixup, UnmaskedExceptionGetsTheMaskedResponseAndErrorSummary) {
    // Clearing bit 2 gives 0x037B. fyl2x of zero then raises exactly the exception that is
    // unmasked.
    const uint16_t cw = 0x037F & ~0x0004;  // divide by zero unmasked
    const X87State s = run_in_guest(X87Op::fyl2x, cw, reg80(0.0L), kOne);
    EXPECT_EQ(show(s.st[0]), show(kMinusInfinity)) << show(s);
    EXPECT_EQ(s.sw & (kSwZE | kSwES | kSwB), kSwZE | kSwES | kSwB) << show(s);
    EXPECT_EQ(s.cw, cw) << "the guest's control word is kept";
}

TEST(X87Fixup, HooksFireEveryTimeAndPrefixedSitesAreSkippedWhole) {
    Guest g;
    const Reg80 x = reg80(0.7L);
    g.write(kOperandA, x.data(), 10);
    std::vector<uint8_t> code;
    fld_tbyte(code, kOperandA);
    code.insert(code.end(), {0xB9, 0x03, 0x00, 0x00, 0x00});  // mov ecx, 3
    code.insert(code.end(), {0x9B, 0xD9, 0xFE});              // again: wait; fsin
    code.insert(code.end(), {0x2E, 0xD9, 0xFF});              // cs fcos
    // The displacement is -8: the loop ends at offset 19, and 19 - 8 = 11 is the wait byte.
    // Resuming only two bytes into the prefixed fcos would decode FF E2, a jump through EDX, so
    // reaching the end shows that all three bytes were passed.
    code.insert(code.end(), {0xE2, 0xF8});                    // loop again
    fstp_tbyte(code, kOut);
    g.run(code);

    long double expected = 0.7L;
    for (int i = 0; i < 3; ++i) {
        // The same three rounds on the host, each feeding its result to the next, so a hook that
        // missed a round would change the final value.
        asm volatile("fsin\n\tfcos" : "+t"(expected));
    }
    EXPECT_EQ(show(g.read80(kOut)), show(reg80(expected)));
    EXPECT_EQ(g.fixup().site_count(), 2u);
}

TEST(X87Fixup, RemovedSitesAreLeftToTheEngine) {
    Guest g;
    g.write(kOperandA, kTwoTo63.data(), 10);
    std::vector<uint8_t> code;
    fld_tbyte(code, kOperandA);
    op(code, X87Op::fsin);
    fstp_tbyte(code, kOut);
    g.fixup().add_sites(quoll::cpu::find_x87_sites(code, kCode));
    // The range covers the whole code page. The run below passes false because it would otherwise
    // find the fsin again and hook it anew.
    g.fixup().remove_sites(kCode, kCode + 0x1000);
    EXPECT_EQ(g.fixup().site_count(), 0u);
    g.run(code, false);
    // The engine computes it itself: whatever it gives, not the operand
    // left alone (which only the host would do).
    EXPECT_NE(show(g.read80(kOut)), show(kTwoTo63));
}

TEST(ResetFpuState, GivesTheProcessorResetState) {
    Guest g;
    // Dirty everything first: two pushes, a control word with 24-bit precision, flags.
    const uint16_t cw = 0x0C7F;
    // 0x0C7F also sets the rounding field to 11, toward zero, so both precision and rounding
    // differ from what the reset must restore.
    g.write(kControlWord, &cw, 2);
    std::vector<uint8_t> dirty = {0xD9, 0xE8, 0xD9, 0xEE, 0xD9, 0xF7};  // fld1; fldz; fincstp
    fldcw(dirty, kControlWord);
    dirty.insert(dirty.end(), {0xD9, 0xE8, 0xD9, 0xEE, 0xDE, 0xF9});  // fld1; fldz; fdivp: divide by zero
    g.run(dirty);

    quoll::cpu::reset_fpu_state(g.uc());
    const X87State s = g.state();
    uint32_t mxcsr = 0;
    check(uc_reg_read(g.uc(), UC_X86_REG_MXCSR, &mxcsr), "mxcsr");
    EXPECT_EQ(s.cw, 0x037F);
    EXPECT_EQ(s.sw, 0);
    EXPECT_EQ(s.tag, 0xFFFF);
    // All SSE exceptions masked, round to nearest, no flags set.
    EXPECT_EQ(mxcsr, 0x1F80u);

    // With it, the guest divides in 64-bit precision, rounding to nearest.
    const float three = 3.0f;
    g.write(kOperandB, &three, 4);
    std::vector<uint8_t> divide = {0xD9, 0xE8, 0xD8, 0x35};  // fld1; fdiv dword [b]
    put32(divide, kOperandB);
    fstp_tbyte(divide, kOut);
    g.run(divide);
    // 1/3 is 1.0101... * 2^-2, hence exponent 0x3FFD. Rounding to nearest at 64 bits ends the
    // mantissa in AB; the earlier control word, 24 bits toward zero, would have given
    // AAAAAA0000000000. Neither program in this test holds a site, so the division is the engine's
    // own.
    EXPECT_EQ(show(g.read80(kOut)), show(reg80_bits(0x3FFD, 0xAAAAAAAAAAAAAAABull)));
}

}  // namespace
