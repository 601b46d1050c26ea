#include "cpu/x87/x87_fixup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace {

using quoll::cpu::find_x87_sites;
using quoll::cpu::X87Op;
using quoll::cpu::X87Site;

std::string describe(const std::vector<X87Site>& sites) {
    std::ostringstream out;
    for (const X87Site& s : sites) {
        out << std::hex << "0x" << s.address << "/" << std::dec << unsigned(s.length) << " "
            << quoll::cpu::x87_op_name(s.op) << "; ";
    }
    return out.str();
}

struct Case {
    const char* name;
    std::vector<uint8_t> code;
    std::vector<X87Site> expected;  // addresses relative to the base
};

constexpr uint32_t kBase = 0x00401000;

TEST(FindX87Sites, FindsExactlyTheSites) {
    const std::vector<Case> cases = {
        {"each instruction alone", {0xD9, 0xF0}, {{0, 2, X87Op::f2xm1}}},
        {"fyl2x", {0xD9, 0xF1}, {{0, 2, X87Op::fyl2x}}},
        {"fptan", {0xD9, 0xF2}, {{0, 2, X87Op::fptan}}},
        {"fpatan", {0xD9, 0xF3}, {{0, 2, X87Op::fpatan}}},
        {"fprem1", {0xD9, 0xF5}, {{0, 2, X87Op::fprem1}}},
        {"fprem", {0xD9, 0xF8}, {{0, 2, X87Op::fprem}}},
        {"fyl2xp1", {0xD9, 0xF9}, {{0, 2, X87Op::fyl2xp1}}},
        {"fsincos", {0xD9, 0xFB}, {{0, 2, X87Op::fsincos}}},
        {"fsin", {0xD9, 0xFE}, {{0, 2, X87Op::fsin}}},
        {"fcos", {0xD9, 0xFF}, {{0, 2, X87Op::fcos}}},
        {"neighbours in the D9 Ex/Fx rows are not sites",
         {0xD9, 0xE8, 0xD9, 0xEE, 0xD9, 0xF4, 0xD9, 0xF6, 0xD9, 0xF7, 0xD9, 0xFA, 0xD9, 0xFC, 0xD9, 0xFD,
          0xD9, 0xE0, 0xD9, 0xE1, 0xD9, 0xE5},
         {}},
        {"the wait prefix stands alone, the site is the D9 byte", {0x9B, 0xD9, 0xFE}, {{1, 2, X87Op::fsin}}},
        {"operand-size and segment prefixes belong to the site",
         {0x66, 0xD9, 0xFE, 0x2E, 0xD9, 0xFF},
         {{0, 3, X87Op::fsin}, {3, 3, X87Op::fcos}}},
        // The locked form does not decode, so the sweep restarts at the D9
        // byte: that hook fires only for a jump there, never for the locked
        // instruction, which stays the engine's (#UD).
        {"a locked one is not a site of its own", {0xF0, 0xD9, 0xFE, 0xD9, 0xFF},
         {{1, 2, X87Op::fsin}, {3, 2, X87Op::fcos}}},
        {"bytes inside an immediate are not sites",
         {0xB8, 0xD9, 0xFE, 0xD9, 0xFF, 0x68, 0xD9, 0xF1, 0xD9, 0xF2, 0xD9, 0xF3},
         {{10, 2, X87Op::fpatan}}},
        {"a mixed function",
         {
             0x55,                          // 00 push ebp
             0x89, 0xE5,                    // 01 mov ebp, esp
             0xDD, 0x45, 0x08,              // 03 fld qword [ebp+8]
             0xD9, 0xFE,                    // 06 fsin
             0xD9, 0xE8,                    // 08 fld1
             0xDE, 0xC1,                    // 0a faddp
             0xD9, 0xFF,                    // 0c fcos
             0x9B, 0xD9, 0xFB,              // 0e wait; 0f fsincos
             0xDD, 0xD8,                    // 11 fstp st0
             0xD9, 0xF2,                    // 13 fptan
             0xDD, 0xD8,                    // 15 fstp st0
             0xD9, 0xF3,                    // 17 fpatan
             0xD9, 0xE8,                    // 19 fld1
             0xD9, 0xC9,                    // 1b fxch
             0xD9, 0xF1,                    // 1d fyl2x
             0xD9, 0xF9,                    // 1f fyl2xp1
             0xD9, 0xF0,                    // 21 f2xm1
             0xD9, 0xF8,                    // 23 fprem
             0xDF, 0xE0,                    // 25 fnstsw ax
             0x9E,                          // 27 sahf
             0x7A, 0xF9,                    // 28 jp 0x23
             0xD9, 0xF5,                    // 2a fprem1
             0x8B, 0x84, 0x24, 0xD9, 0xFE, 0xD9, 0xFF,  // 2c mov eax, [esp-0x260127]
             0x5D,                          // 33 pop ebp
             0xC3,                          // 34 ret
             0xD9,                          // 35 cut short at the end of the section
         },
         {{0x06, 2, X87Op::fsin},
          {0x0C, 2, X87Op::fcos},
          {0x0F, 2, X87Op::fsincos},
          {0x13, 2, X87Op::fptan},
          {0x17, 2, X87Op::fpatan},
          {0x1D, 2, X87Op::fyl2x},
          {0x1F, 2, X87Op::fyl2xp1},
          {0x21, 2, X87Op::f2xm1},
          {0x23, 2, X87Op::fprem},
          {0x2A, 2, X87Op::fprem1}}},
        {"undecodable bytes are skipped one at a time",
         {0x0F, 0x3F, 0x0F, 0x3F, 0xD9, 0xFE},  // bad, aas, bad, aas, fsin
         {{4, 2, X87Op::fsin}}},
        {"empty section", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<X87Site> expected = c.expected;
        for (X87Site& s : expected) s.address += kBase;
        const std::vector<X87Site> found = find_x87_sites(c.code, kBase);
        EXPECT_EQ(found, expected) << c.name << "\n  found:    " << describe(found)
                                   << "\n  expected: " << describe(expected);
    }
}

TEST(FindX87Sites, RefusesASectionPastTheAddressSpace) {
    const std::vector<uint8_t> code(0x20, 0x90);
    EXPECT_THROW(find_x87_sites(code, 0xFFFFFFF0u), quoll::cpu::X87Error);
    EXPECT_NO_THROW(find_x87_sites(code, 0xFFFFFFE0u));
}

}  // namespace
