// Strings, memory blocks and character classes of ulib.mod, called in a
// stand-in process. Each table row names its case in the failure message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness/guest_process.h"
#include "guest_checks.h"

using quoll::harness::GuestProcess;

namespace {

int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }

using quoll::testing::show;

// A buffer of `n` bytes framed by guard bytes, written afresh for each case.
struct Framed {
  static constexpr uint32_t kGuard = 8;
  uint32_t base;
  uint32_t size;
  Framed(GuestProcess& p, uint32_t n) : base(p.alloc(n + 2 * kGuard + 8)), size(n + 2 * kGuard + 8) {}
  // The first usable byte at `offset` (0..7) from a 4-aligned address.
  uint32_t at(uint32_t offset) const { return ((base + kGuard + 3) & ~3u) + offset; }
};

TEST(String, StrcmpResults) {
  struct Case { std::string a, b; int want; };
  const Case cases[] = {
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"abc", "abc", 0},
      {"", "", 0},
      {"", "a", -1},
      {"abd", "abc", 1},
      {"B", "a", -1},
      {"\x80", "a", -1},                // characters compare as signed values
      {"a", "\x80", 1},
      {"ab", "ab\x81", 1},              // a prefix is greater when the other goes on with a negative byte
      {"\xFF", "\x80", 1},
      {std::string(600, 'x'), std::string(600, 'x'), 0},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases)
    EXPECT_EQ(s32(p.call("strcmp", {p.str(c.a), p.str(c.b)})), c.want) << "strcmp " << show(c.a) << ", " << show(c.b);
}

TEST(String, StrcmpiFoldsToLowerCaseAndLeavesInputs) {
  struct Case { std::string a, b; int want; };
  const Case cases[] = {
      {"ABC", "abc", 0},
      {"_", "A", -1},                   // folded to lower case, "_" sorts before letters
      {"[", "a", -1},
      {"`", "Z", -1},
      {"abc", "ABD", -1},
      {"HELLO", "hell", 1},
      {"\xC1", "\xE1", -1},             // no folding outside ASCII
      {"", "", 0},
      {"a", "", 1},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t a = p.str(c.a), b = p.str(c.b);
    EXPECT_EQ(s32(p.call("strcmpi", {a, b})), c.want) << "strcmpi " << show(c.a) << ", " << show(c.b);
    EXPECT_EQ(p.read_str(a), c.a) << "first input unchanged: " << show(c.a);
    EXPECT_EQ(p.read_str(b), c.b) << "second input unchanged: " << show(c.b);
  }
}

// Strings longer than the 511 characters of strcmpi's copies are compared
// whole, and the copies are not overrun (an overrun of a stack array would
// reach the return address).
TEST(String, StrcmpiOfLongStringsComparesThemWhole) {
  struct Case { const char* name; std::string a, b; int want; };
  std::string base(3000, 'q');
  auto with = [&](size_t at, char c) { std::string s = base; s[at] = c; return s; };
  const Case cases[] = {
      {"same text, other case", std::string(3000, 'Q'), base, 0},
      {"difference at 511", with(511, 'a'), base, -1},
      {"difference at 1022", base, with(1022, 'a'), 1},
      {"difference at 2999", with(2999, 'z'), base, 1},
      {"case only at 800", with(800, 'Q'), base, 0},
      {"prefix of 511", base.substr(0, 511), base, -1},
      {"prefix of 1022", base, base.substr(0, 1022), 1},
      {"exactly 511 each", std::string(511, 'A'), std::string(511, 'a'), 0},
      {"512 against 511", std::string(512, 'A'), std::string(511, 'a'), 1},
      {"underscore at 700", with(700, '_'), with(700, 'A'), -1},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t a = p.str(c.a), b = p.str(c.b);
    EXPECT_EQ(s32(p.call("strcmpi", {a, b})), c.want) << c.name;
    EXPECT_EQ(p.read_str(a), c.a) << c.name;
    EXPECT_EQ(p.read_str(b), c.b) << c.name;
  }
}

TEST(String, Strlen) {
  const std::string cases[] = {"", "a", "abc", std::string(5000, 'z'), "\x80\xFF"};
  GuestProcess p = GuestProcess::with_ulib();
  for (const std::string& s : cases)
    EXPECT_EQ(s32(p.call("strlen", {p.str(s)})), static_cast<int32_t>(s.size())) << show(s);
}

TEST(String, StrcpyAndStrncpyIgnoreNullPointers) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t dst = p.alloc(8, 'x');
  uint32_t src = p.str("abc");
  for (const char* fn : {"strcpy", "strncpy"}) {
    EXPECT_EQ(p.call(fn, {dst, 0, 5}), dst) << fn << " with a null source";
    EXPECT_EQ(p.read(dst, 8), std::vector<uint8_t>(8, 'x')) << fn << " with a null source writes nothing";
    EXPECT_EQ(p.call(fn, {0, src, 5}), 0u) << fn << " with a null destination";
    EXPECT_EQ(p.read_str(src), "abc") << fn;
  }
}

TEST(String, StrcpyCopiesTheNulAndNothingAfter) {
  const std::string cases[] = {"", "a", "hello", std::string(300, 'k')};
  GuestProcess p = GuestProcess::with_ulib();
  for (const std::string& s : cases) {
    uint32_t dst = p.alloc(static_cast<uint32_t>(s.size() + 4), 'x');
    EXPECT_EQ(p.call("strcpy", {dst, p.str(s)}), dst) << show(s);
    std::vector<uint8_t> want(s.begin(), s.end());
    want.push_back(0);
    want.insert(want.end(), 3, 'x');
    EXPECT_EQ(p.read(dst, s.size() + 4), want) << show(s);
  }
}

TEST(String, StrncpyNeverPads) {
  struct Case { const char* src; int32_t n; std::string want; };  // the 8 destination bytes afterwards
  const Case cases[] = {
      {"abc", 2, "abxxxxxx"},                            // no NUL
      {"abc", 3, "abcxxxxx"},                            // no NUL
      {"abc", 4, std::string("abc\0xxxx", 8)},
      {"abc", 5, std::string("abc\0xxxx", 8)},          // one NUL, no padding
      {"abc", 0, "xxxxxxxx"},
      {"abc", -3, "xxxxxxxx"},
      {"", 5, std::string("\0xxxxxxx", 8)},
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t dst = p.alloc(8);
  for (const Case& c : cases) {
    p.write(dst, std::vector<uint8_t>(8, 'x'));
    EXPECT_EQ(p.call("strncpy", {dst, p.str(c.src), w(c.n)}), dst) << c.src << " count " << c.n;
    std::vector<uint8_t> got = p.read(dst, 8);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << "strncpy " << show(c.src) << " count " << c.n;
  }
}

TEST(String, Strcat) {
  struct Case { std::string a, b; };
  const Case cases[] = {{"", "abc"}, {"ab", "cd"}, {"abc", ""}, {"", ""}, {std::string(200, 'm'), "end"}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t dst = p.alloc(static_cast<uint32_t>(c.a.size() + c.b.size() + 4), 'x');
    p.write_str(dst, c.a);
    EXPECT_EQ(p.call("strcat", {dst, p.str(c.b)}), dst) << show(c.a) << " + " << show(c.b);
    EXPECT_EQ(p.read_str(dst), c.a + c.b) << show(c.a) << " + " << show(c.b);
    EXPECT_EQ(p.read(dst + static_cast<uint32_t>(c.a.size() + c.b.size()) + 1, 1)[0], 'x') << "nothing after the NUL";
  }
}

TEST(String, CaseConversionInPlace) {
  struct Case { std::string in, upper, lower; };
  const Case cases[] = {
      {"a1z{", "A1Z{", "a1z{"},
      {"Hello, World!", "HELLO, WORLD!", "hello, world!"},
      {"@[`{", "@[`{", "@[`{"},                        // the neighbours of the letters stay
      {"\xE1\xC1\x80\xFF", "\xE1\xC1\x80\xFF", "\xE1\xC1\x80\xFF"},  // bytes of 0x80 and more stay
      {"", "", ""},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t s = p.str(c.in);
    p.call("uppercase", {s});
    EXPECT_EQ(p.read_str(s), c.upper) << "uppercase " << show(c.in);
    p.write_str(s, c.in);
    p.call("lowercase", {s});
    EXPECT_EQ(p.read_str(s), c.lower) << "lowercase " << show(c.in);
  }
}

TEST(String, CharacterClasses) {
  struct Case { const char* fn; uint32_t arg; int want; };
  const Case cases[] = {
      {"isdigit", 48, 1}, {"isdigit", 57, 1}, {"isdigit", 47, 0}, {"isdigit", 58, 0},
      {"isdigit", 0x130, 0},                            // the integer is compared unchanged
      {"isdigit", w(-208), 0},
      {"isspace", 11, 1}, {"isspace", 9, 1}, {"isspace", 13, 1}, {"isspace", 32, 1},
      {"isspace", 0, 0}, {"isspace", 8, 0}, {"isspace", 14, 0}, {"isspace", 0x120, 0},
      {"is_char", 'a', 1}, {"is_char", 'z', 1}, {"is_char", 'A', 1}, {"is_char", 'Z', 1},
      {"is_char", '@', 0}, {"is_char", '[', 0}, {"is_char", '`', 0}, {"is_char", '{', 0},
      {"is_char", 0xC1, 0},                             // 'A' with bit 7: a negative character
      {"nIsDigit", '0', 1}, {"nIsDigit", '9', 1}, {"nIsDigit", '/', 0}, {"nIsDigit", ':', 0},
      {"nIsDigit", 0xB5, 0},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) EXPECT_EQ(s32(p.call(c.fn, {c.arg})), c.want) << c.fn << "(" << c.arg << ")";
}

TEST(String, KisdigitTakesAPointer) {
  struct Case { std::string s; int want; };
  const Case cases[] = {{"7x", 1}, {"0", 1}, {"9", 1}, {"x7", 0}, {"", 0}, {"\xB7", 0}, {"/", 0}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) EXPECT_EQ(s32(p.call("kisdigit", {p.str(c.s)})), c.want) << "kisdigit " << show(c.s);
}

// Every size from 0 to 80 and some large ones, at each alignment: exactly
// the requested bytes change, to the low byte of the fill value.
TEST(String, MemsetSizeSweep) {
  GuestProcess p = GuestProcess::with_ulib();
  std::vector<int32_t> sizes;
  for (int32_t n = 0; n <= 80; ++n) sizes.push_back(n);
  for (int32_t n : {127, 128, 129, 1000, 4096, 4099}) sizes.push_back(n);
  Framed f(p, 4099 + 8);
  std::vector<uint8_t> clean(f.size, 0x5C);
  for (uint32_t off = 0; off < 4; ++off) {
    for (int32_t n : sizes) {
      p.write(f.base, clean);
      uint32_t at = f.at(off);
      EXPECT_EQ(p.call("memset", {at, 0x1A5, w(n)}), at) << "size " << n << " offset " << off;
      std::vector<uint8_t> want = clean;
      for (int32_t i = 0; i < n; ++i) want[at - f.base + static_cast<uint32_t>(i)] = 0xA5;
      EXPECT_EQ(p.read(f.base, f.size), want) << "memset size " << n << " at offset " << off;
    }
  }
}

TEST(String, MemsetNegativeSizeChangesNothing) {
  GuestProcess p = GuestProcess::with_ulib();
  Framed f(p, 64);
  std::vector<uint8_t> clean(f.size, 0x5C);
  for (int32_t n : {-1, -31, -32, -33, INT32_MIN}) {
    p.write(f.base, clean);
    EXPECT_EQ(p.call("memset", {f.at(1), 0, w(n)}), f.at(1)) << "size " << n;
    EXPECT_EQ(p.read(f.base, f.size), clean) << "memset size " << n;
  }
}

TEST(String, MemcpySizeSweep) {
  GuestProcess p = GuestProcess::with_ulib();
  std::vector<int32_t> sizes;
  for (int32_t n = -2; n <= 40; ++n) sizes.push_back(n);
  for (int32_t n : {100, 4096, 4099}) sizes.push_back(n);
  Framed src(p, 4099 + 8), dst(p, 4099 + 8);
  std::vector<uint8_t> pattern(src.size), clean(dst.size, 0x5C);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  p.write(src.base, pattern);
  for (uint32_t so : {0u, 1u, 3u})
    for (uint32_t d_off : {0u, 2u, 3u})
      for (int32_t n : sizes) {
        p.write(dst.base, clean);
        uint32_t d = dst.at(d_off), s = src.at(so);
        EXPECT_EQ(p.call("memcpy", {d, s, w(n)}), d) << "size " << n;
        std::vector<uint8_t> want = clean;
        for (int32_t i = 0; i < n; ++i)
          want[d - dst.base + static_cast<uint32_t>(i)] = pattern[s - src.base + static_cast<uint32_t>(i)];
        EXPECT_EQ(p.read(dst.base, dst.size), want) << "memcpy size " << n << " src offset " << so << " dst offset " << d_off;
      }
}

// The copy runs upwards a byte at a time: a move down over its own source
// is exact, a move up repeats the bytes it has already written.
TEST(String, MemcpyOverlapGoesUpwards) {
  struct Case { const char* name; int32_t shift; int32_t n; std::string want; };
  const Case cases[] = {
      {"down by 1", -1, 6, "bcdefgghij"},
      {"down by 3", -3, 7, "defghijhij"},
      {"up by 1", 1, 6, "aaaaaaahij"},
      {"up by 2", 2, 6, "ababababij"},
      {"onto itself", 0, 10, "abcdefghij"},
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t buf = p.alloc(16);
  for (const Case& c : cases) {
    p.write_str(buf, "abcdefghij");
    uint32_t s = c.shift < 0 ? buf + static_cast<uint32_t>(-c.shift) : buf;
    uint32_t d = c.shift < 0 ? buf : buf + static_cast<uint32_t>(c.shift);
    p.call("memcpy", {d, s, w(c.n)});
    EXPECT_EQ(p.read_str(buf), c.want) << c.name;
  }
}

TEST(String, MemcmpComparesUnsignedBytes) {
  struct Case { std::string a, b; int32_t n; int want; };
  const Case cases[] = {
      {"\x80", "a", 1, 1},                              // unsigned, unlike strcmp
      {"a", "\x80", 1, -1},
      {"abc", "abd", 3, -1},
      {"abd", "abc", 3, 1},
      {"abc", "abd", 2, 0},
      {"abc", "xyz", 0, 0},
      {"abc", "xyz", -1, 0},
      {std::string("a\0b", 3), std::string("a\0c", 3), 3, -1},  // NULs do not stop it
      {"\xFF", "\x00", 1, 1},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t a = p.alloc(static_cast<uint32_t>(c.a.size()) + 1), b = p.alloc(static_cast<uint32_t>(c.b.size()) + 1);
    p.write(a, std::vector<uint8_t>(c.a.begin(), c.a.end()));
    p.write(b, std::vector<uint8_t>(c.b.begin(), c.b.end()));
    EXPECT_EQ(s32(p.call("memcmp", {a, b, w(c.n)})), c.want) << "memcmp " << show(c.a) << ", " << show(c.b) << ", " << c.n;
  }
}

TEST(String, MemcmpSizeSweep) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t a = p.alloc(300), b = p.alloc(300);
  std::vector<uint8_t> block(300);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  for (int32_t n = 1; n <= 300; n += (n < 40 ? 1 : 37)) {
    p.write(a, block);
    p.write(b, block);
    EXPECT_EQ(s32(p.call("memcmp", {a, b, w(n)})), 0) << "equal blocks, size " << n;
    uint32_t last = static_cast<uint32_t>(n - 1);
    p.write(b + last, std::vector<uint8_t>{static_cast<uint8_t>(block[last] + 1)});
    EXPECT_EQ(s32(p.call("memcmp", {a, b, w(n)})), block[last] == 0xFF ? 1 : -1) << "last byte differs, size " << n;
    EXPECT_EQ(s32(p.call("memcmp", {a, b, w(n - 1)})), 0) << "difference just beyond size " << n - 1;
  }
}

// The byte-at-a-time upward copy, the library's meaning of memcpy, done on
// a host copy of guest memory.
void model_memcpy(std::vector<uint8_t>& mem, size_t d, size_t s, int32_t n) {
  for (int32_t i = 0; i < n; ++i) mem[d + static_cast<size_t>(i)] = mem[s + static_cast<size_t>(i)];
}

// Every alignment of source and destination, every distance between them up
// to four words either way (overlapping or not, above or below) and every
// size up to 48 and some past it: the bytes are those of the model, whatever
// path the library takes.
TEST(String, MemcpyMatchesTheByteModelAtEveryAlignmentAndOverlap) {
  GuestProcess p = GuestProcess::with_ulib();
  std::vector<int32_t> sizes;
  for (int32_t n = 0; n <= 48; ++n) sizes.push_back(n);
  for (int32_t n : {63, 64, 65, 100, 257}) sizes.push_back(n);
  constexpr int32_t kReach = 16;
  Framed f(p, 257 + 2 * kReach + 8);
  std::vector<uint8_t> pattern(f.size);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint32_t so = 0; so < 4; ++so)
    for (int32_t dist = -kReach; dist <= kReach; ++dist)
      for (int32_t n : sizes) {
        uint32_t s = f.at(so) + kReach;
        uint32_t d = s + static_cast<uint32_t>(dist);
        p.write(f.base, pattern);
        ASSERT_EQ(p.call("memcpy", {d, s, w(n)}), d) << "size " << n;
        std::vector<uint8_t> want = pattern;
        model_memcpy(want, d - f.base, s - f.base, n);
        ASSERT_EQ(p.read(f.base, f.size), want)
            << "memcpy size " << n << ", source offset " << so << ", destination " << dist << " from source";
      }
}

// strlen at every alignment and length, with bytes that look like a NUL to
// a careless word test (0x80, 0x81, 0x01, 0xFF) and junk after the NUL.
TEST(String, StrlenAtEveryAlignmentAndLength) {
  GuestProcess p = GuestProcess::with_ulib();
  Framed f(p, 80);
  const uint8_t fills[] = {'a', 0x80, 0x81, 0x01, 0xFF};
  for (uint8_t fill : fills)
    for (uint32_t off = 0; off < 8; ++off)
      for (uint32_t n = 0; n <= 40; ++n) {
        std::vector<uint8_t> text(n, fill);
        for (uint32_t i = 0; i < n; i += 3) text[i] = static_cast<uint8_t>(fill + i);
        for (uint8_t& c : text)
          if (c == 0) c = 0x7F;
        text.push_back(0);
        text.insert(text.end(), 7, 0x41);
        uint32_t at = f.at(off);
        p.write(at, text);
        ASSERT_EQ(p.call("strlen", {at}), n) << "strlen of " << n << " bytes of 0x" << std::hex << int{fill}
                                             << std::dec << " at offset " << off;
      }
}

// memcmp at every alignment pair and size up to 24, with the one differing
// byte at every place up to just past the end, each way round: the sign is that of the
// first differing byte as an unsigned value.
TEST(String, MemcmpMatchesTheByteModelAtEveryAlignment) {
  GuestProcess p = GuestProcess::with_ulib();
  Framed fa(p, 40), fb(p, 40);
  std::vector<uint8_t> block(32);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x70 + i * 5);
  for (uint32_t ao = 0; ao < 4; ++ao)
    for (uint32_t bo = 0; bo < 4; ++bo)
      for (int32_t n = 0; n <= 24; ++n)
        for (int32_t at = 0; at <= n; ++at)
          for (uint8_t delta : {uint8_t{0x01}, uint8_t{0x90}}) {
            std::vector<uint8_t> a = block, b = block;
            b[static_cast<size_t>(at)] = static_cast<uint8_t>(b[static_cast<size_t>(at)] + delta);
            uint32_t pa = fa.at(ao), pb = fb.at(bo);
            p.write(pa, a);
            p.write(pb, b);
            int want = 0;
            if (at < n) want = a[static_cast<size_t>(at)] > b[static_cast<size_t>(at)] ? 1 : -1;
            ASSERT_EQ(s32(p.call("memcmp", {pa, pb, w(n)})), want)
                << "memcmp size " << n << ", differing at " << at << " by " << int{delta} << ", offsets " << ao << ", " << bo;
          }
}

}  // namespace
