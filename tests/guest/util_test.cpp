// Number conversion, the 64-bit shift and real-mode addresses.
#include <gtest/gtest.h>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;

namespace {

// Calls library routines by name inside a guest process and compares what they return, or leave in
// guest memory, with tables of cases. The two parser tests share check_parser, because both
// routines rewrite their string in place as well as returning a number. One process serves a whole
// table, so a case must set up its own input: the parsers get a new string, and the shift has its
// operand written again.
struct ParseCase {
  const char* text;
  uint32_t want;
  const char* after;  // the string once the parser has upper-cased it
};

void check_parser(GuestProcess& p, const char* fn, const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    uint32_t s = p.str(c.text);
    EXPECT_EQ(p.call(fn, {s}), c.want) << fn << "(\"" << c.text << "\")";
    EXPECT_EQ(p.read_str(s), c.after) << fn << "(\"" << c.text << "\") leaves the string";
  }
}

// Characters that are no hex digit are skipped rather than ending the number: "0x10" gives the
// digits 0, 1, 0 and so 16, and "12 34" gives 0x1234.
TEST(Util, DwHexValue) {
  GuestProcess p = GuestProcess::with_ulib();
  check_parser(p, "dwHexValue",
               {
                   {"1f", 31, "1F"},
                   {"", 0, ""},
                   {"123456789", 0x23456789, "123456789"},  // only the last eight digits count
                   {"0x10", 16, "0X10"},
                   {"10 g", 16, "10 G"},
                   {"0x1F", 31, "0X1F"},
                   {"12 34", 0x1234, "12 34"},
                   {"ffffffff", 0xFFFFFFFF, "FFFFFFFF"},
                   {"DeadBeef", 0xDEADBEEF, "DEADBEEF"},
                   {"xyz", 0, "XYZ"},
                   {"\x81" "1\xC1" "2", 0x12, "\x81" "1\xC1" "2"},  // bytes of 0x80 and above are passed over
                   {"-a", 10, "-A"},
               });
}

// Skipping works as in the hex parser, but letters never count: "0x10" is 10 here, and the minus
// sign of "-7" is dropped.
TEST(Util, DwDecValue) {
  GuestProcess p = GuestProcess::with_ulib();
  check_parser(p, "dwDecValue",
               {
                   {"12ab34", 1234, "12AB34"},
                   {"-7", 7, "-7"},
                   {"4294967296", 0, "4294967296"},  // wraps modulo 2^32
                   {"4294967295", 0xFFFFFFFF, "4294967295"},
                   {"4294967297", 1, "4294967297"},
                   {"", 0, ""},
                   {"no digits", 0, "NO DIGITS"},
                   {"1,000,000", 1000000, "1,000,000"},
                   {"0x10", 10, "0X10"},
               });
}

TEST(Util, I64Shr) {
  struct Case { uint64_t value; int count; uint64_t want; };
  // Counts of 64 and above must give 0 and negative counts must leave the value alone, so neither
  // may be reduced modulo 32 or 64 as the processor's own shifts do.
  const Case cases[] = {
      {1ull << 32, 1, 1ull << 31},
      {1ull << 32, 64, 0},
      {1ull << 32, 0, 1ull << 32},
      {1ull << 32, -1, 1ull << 32},
      {0xFFFFFFFFFFFFFFFFull, 1, 0x7FFFFFFFFFFFFFFFull},  // zeros come in at the top
      {0xFFFFFFFFFFFFFFFFull, 31, 0x00000001FFFFFFFFull},
      {0xFFFFFFFFFFFFFFFFull, 32, 0x00000000FFFFFFFFull},
      {0xFFFFFFFFFFFFFFFFull, 63, 1},
      {0xFFFFFFFFFFFFFFFFull, 64, 0},
      {0xFFFFFFFFFFFFFFFFull, 65, 0},
      {0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFF, 0},
      {0x8000000000000000ull, -0x7FFFFFFF - 1, 0x8000000000000000ull},
      {0x123456789ABCDEF0ull, 4, 0x0123456789ABCDEFull},
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t v = p.alloc(16, 0xAA);
  for (const Case& c : cases) {
    p.set_u32(v, static_cast<uint32_t>(c.value));
    p.set_u32(v + 4, static_cast<uint32_t>(c.value >> 32));
    p.call("i64_shr", {v, static_cast<uint32_t>(c.count)});
    // The high half is widened before it is shifted, as shifting a 32-bit value by 32 is
    // undefined.
    uint64_t got = p.u32(v) | uint64_t(p.u32(v + 4)) << 32;
    EXPECT_EQ(got, c.want) << std::hex << "0x" << c.value << " >> " << std::dec << c.count;
    EXPECT_EQ(p.u32(v + 8), 0xAAAAAAAAu) << "only the 8 bytes of the value change";
  }
}

TEST(Util, SegOffsetToOffset32) {
  struct Case { uint32_t seg, off, want; };
  const Case cases[] = {
      {1, 2, 18},
      {0xFFFF, 0xFFFF, 0xFFFF * 16 + 0xFFFF},  // no wrap at 20 bits
      {0, 0, 0},
      {0xB800, 0, 0xB8000},
      {0x1234, 0x5678, 0x179B8},
  };
  GuestProcess p = GuestProcess::with_ulib();
  // The segment travels in the high word and the offset in the low one: 1:2 is passed as
  // 0x00010002 and gives 1 * 16 + 2 = 18.
  for (const Case& c : cases)
    EXPECT_EQ(p.call("segoffset_to_offset32", {c.seg << 16 | c.off}), c.want)
        << std::hex << c.seg << ":" << c.off;
}

}  // namespace
