// The formatting engine of ulib.mod (sprintf, printf, _ffmt), called in a
// stand-in process, and the module's banner.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "format_model.h"
#include "harness/guest_process.h"
#include "guest_checks.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }

using quoll::testing::show;

// An argument slot: a number, or a string the test places in guest memory.
using Arg = std::variant<uint32_t, std::string>;

struct Formatted {
  std::string text;
  int32_t count;
  bool terminated;
};

// sprintf into a buffer filled with 0xEE, so that the NUL and the end of the
// text are both visible.
Formatted guest_sprintf(GuestProcess& p, uint32_t buf, uint32_t buf_size, const std::string& fmt,
                        const std::vector<Arg>& args) {
  p.write(buf, std::vector<uint8_t>(buf_size, 0xEE));
  std::vector<uint32_t> words = {buf, p.str(fmt)};
  for (const Arg& a : args) words.push_back(std::holds_alternative<uint32_t>(a) ? std::get<uint32_t>(a) : p.str(std::get<std::string>(a)));
  int32_t n = static_cast<int32_t>(p.call("sprintf", std::span<const uint32_t>(words)));
  std::string text = p.read_str(buf, buf_size);
  bool term = text.size() < buf_size;
  return {text, n, term};
}

struct Case {
  std::string fmt;
  std::vector<Arg> args;
  std::string want;
};

void run_cases(const std::vector<Case>& cases) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t buf = p.alloc(512);
  for (const Case& c : cases) {
    Formatted f = guest_sprintf(p, buf, 512, c.fmt, c.args);
    EXPECT_EQ(f.text, c.want) << "format " << show(c.fmt);
    EXPECT_EQ(f.count, static_cast<int32_t>(c.want.size())) << "count of format " << show(c.fmt);
    EXPECT_TRUE(f.terminated) << "format " << show(c.fmt);
  }
}

TEST(Format, Numbers) {
  run_cases({
      {"%d", {0u}, "0"},
      {"%d", {0x80000000u}, "-2147483648"},
      {"%d", {w(-1)}, "-1"},
      {"%d", {2147483647u}, "2147483647"},
      {"%u", {0xFFFFFFFFu}, "4294967295"},
      {"%u", {0u}, "0"},
      {"%x", {255u}, "FF"},
      {"%X", {255u}, "FF"},
      {"%x", {0xDEADBEEFu}, "DEADBEEF"},
      {"%x", {0u}, "0"},
      {"%o", {8u}, "10"},
      {"%o", {0xFFFFFFFFu}, "37777777777"},
      {"%b", {5u}, "101"},
      {"%b", {0u}, "0"},
      {"%b", {0xFFFFFFFFu}, std::string(32, '1')},
      {"[%d|%u|%x]", {w(-7), w(-7), w(-7)}, "[-7|4294967289|FFFFFFF9]"},
  });
}

TEST(Format, WidthIsMinimumAndMaximum) {
  run_cases({
      {"%5d", {42u}, "   42"},
      {"%05d", {42u}, "00042"},
      {"%-5d", {42u}, "42   "},
      {"%-04d", {42u}, "4200"},             // left-justified and padded with the pad character
      {"%3s", {std::string("abcdef")}, "abc"},
      {"%2d", {12345u}, "12"},              // cut at its end: the most significant digits stay
      {"%2d", {w(-42)}, "-4"},
      {"%6d", {w(-42)}, "-   42"},          // the sign goes before the padding
      {"%06d", {w(-42)}, "-00042"},
      {"%1d", {w(-42)}, "-42"},             // the sign takes the only column: nothing is cut
      {"%-5d", {w(-42)}, "-42  "},
      {"%-6s|", {std::string("ab")}, "ab    |"},
      {"%-06s|", {std::string("ab")}, "ab0000|"},
      {"%08X", {0xBEEFu}, "0000BEEF"},
      {"%0d", {7u}, "7"},                   // zero flag without width
      {"%00005d", {7u}, "00007"},
      {"%4294967297d", {12345u}, "1"},     // the width wraps in 32 bits, to 1
      {"%40b", {5u}, std::string(37, ' ') + "101"},
  });
}

TEST(Format, FlagOrderAndPercent) {
  run_cases({
      {"%%", {}, "%"},
      {"%%%d", {3u}, "%3"},                 // %% takes no slot
      {"%5%%d", {1u, 7u}, "    %7"},        // % after a width takes a slot
      {"%-3%|", {1u}, "%  |"},
      {"%0-5d", {9u}, "-5d"},               // "-" after "0" ends the width and is the conversion
      {"100%% sure", {}, "100% sure"},
  });
}

TEST(Format, UnrecognisedConversionsTakeASlot) {
  run_cases({
      {"%q%d", {5u, 7u}, "q7"},
      {"%ld", {3u}, "ld"},
      {"%D%U%S%C%B%O", {1u, 2u, 3u, 4u, 5u, 6u}, "DUSCBO"},
      {"%3q", {0u}, "  q"},
      {"%-3q|", {0u}, "q  |"},
      {"% d", {1u}, " d"},
      {"%+d", {1u}, "+d"},
      {"%.2d", {1u}, ".2d"},
  });
}

TEST(Format, CharactersAndStrings) {
  run_cases({
      {"%c", {static_cast<uint32_t>('A')}, "A"},
      {"%c", {0x141u}, "A"},                // the low 8 bits
      {"[%c]", {0u}, "[]"},                 // NUL gives an empty text
      {"[%3c]", {0u}, "[   ]"},
      {"%-3c|", {static_cast<uint32_t>('z')}, "z  |"},
      {"%s", {std::string("")}, ""},
      {"%s and %s", {std::string("this"), std::string("that")}, "this and that"},
      {"%8s", {std::string("right")}, "   right"},
      {"%s", {std::string("100%d")}, "100%d"},   // a string's text is not a format
      {"%s", {0u}, "(null)"},
      {"%8s", {0u}, "  (null)"},
      {"%3s", {0u}, "(nu"},
  });
}

TEST(Format, EmptyFormatAndPlainText) {
  run_cases({
      {"", {}, ""},
      {"plain text", {}, "plain text"},
      {"line\nbreak\r\n", {}, "line\nbreak\r\n"},
      {"\xE9t\xE9", {}, "\xE9t\xE9"},
  });
}

// A format cut inside a directive: the engine stops at the format's NUL.
// The bytes after the NUL would show if they were read (a "d" conversion,
// more text).
TEST(Format, FormatEndingInsideADirective) {
  struct Cut { std::string bytes; std::string want; };
  const Cut cases[] = {
      {std::string("ab%\0d-tail", 10), "ab"},
      {std::string("ab%-\0d-tail", 11), "ab"},
      {std::string("ab%0\0d-tail", 11), "ab"},
      {std::string("ab%-05\0d-tail", 13), "ab"},
      {std::string("ab%12\0d-tail", 12), "ab"},
      {std::string("%\0%d", 4), ""},
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t buf = p.alloc(64);
  for (const Cut& c : cases) {
    uint32_t fmt = p.alloc(static_cast<uint32_t>(c.bytes.size()));
    p.write(fmt, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    p.write(buf, std::vector<uint8_t>(64, 0xEE));
    int32_t n = static_cast<int32_t>(p.call("sprintf", {buf, fmt, 1234u, 5678u}));
    EXPECT_EQ(p.read_str(buf, 64), c.want) << "format " << show(c.bytes);
    EXPECT_EQ(n, static_cast<int32_t>(c.want.size())) << "format " << show(c.bytes);
    EXPECT_EQ(p.read(buf + static_cast<uint32_t>(c.want.size()) + 1, 1)[0], 0xEE) << "nothing after the NUL";
  }
}

// _ffmt reads consecutive 32-bit slots from the pointer it is given, one a
// directive, none for %%.
TEST(Format, FfmtReadsConsecutiveSlots) {
  GuestProcess p = GuestProcess::with_ulib();
  const uint32_t values[] = {0xFFFFFFFFu, 'x', p.str("yz"), 17u, 8u};
  uint32_t slots = p.alloc(sizeof values);
  for (uint32_t i = 0; i < std::size(values); ++i) p.set_u32(slots + 4 * i, values[i]);
  uint32_t buf = p.alloc(64, 0xEE);
  uint32_t n = p.call("_ffmt", {buf, p.str("%d%c%s%q%%%o"), slots});
  EXPECT_EQ(p.read_str(buf), "-1xyzq%10");
  EXPECT_EQ(n, 9u);
}

// --- differential test: the guest's sprintf against a model of the rules ---

TEST(Format, SprintfAgreesWithAModelOfTheRules) {
  GuestProcess p = GuestProcess::with_ulib();
  std::mt19937 rng(20261222);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const std::vector<std::string> pool = {"", "a", "hello", "Quoll", "with space", std::string(45, 'L'), "%d%s"};
  std::vector<uint32_t> pool_at;
  for (const auto& s : pool) pool_at.push_back(p.str(s));
  const uint32_t numbers[] = {0u, 1u, 7u, 9u, 10u, 42u, 255u, 1000u, 65535u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                              w(-1), w(-42), w(-1000000), 0x12345678u};
  const std::string convs = "duxXobcs" "duxXobcs" "qD%lS ";
  const uint32_t buf_size = 4096;
  uint32_t buf = p.alloc(buf_size);

  for (int round = 0; round < 1500; ++round) {
    std::string fmt;
    std::vector<uint32_t> slots;
    std::vector<std::string> strings;
    int pieces = 1 + static_cast<int>(pick(5));
    for (int k = 0; k < pieces; ++k) {
      switch (pick(6)) {
        case 0: fmt += "ab"; break;
        case 1: fmt += "%%"; break;
        case 2: fmt += static_cast<char>(' ' + pick(95)); if (fmt.back() == '%') fmt += '%'; break;
        default: {
          fmt += '%';
          size_t start = fmt.size();
          if (pick(3) == 0) fmt += '-';
          if (pick(3) == 0) fmt += '0';
          if (pick(2) == 0) fmt += std::to_string(pick(4) == 0 ? pick(60) : pick(8));
          char conv = convs[pick(static_cast<uint32_t>(convs.size()))];
          // A bare "%%" takes no slot; keep it a directive so that every
          // string slot stays a string.
          if (conv == '%' && fmt.size() == start) fmt += '-';
          fmt += conv;
          if (conv == 's') {
            uint32_t k2 = pick(static_cast<uint32_t>(pool.size()));
            slots.push_back(pool_at[k2]);
            strings.push_back(pool[k2]);
          } else {
            slots.push_back(conv == 'c' ? pick(3) == 0 ? 0u : 32u + pick(95) : numbers[pick(std::size(numbers))]);
            strings.emplace_back();
          }
        }
      }
    }
    if (pick(10) == 0) fmt += "%";  // now and then a format cut inside a directive
    quoll::testing::FormatModel m{slots, strings};
    std::string want = m.run(fmt);

    std::vector<uint32_t> words = {buf, p.str(fmt)};
    words.insert(words.end(), slots.begin(), slots.end());
    int32_t n = static_cast<int32_t>(p.call("sprintf", std::span<const uint32_t>(words)));
    std::string got = p.read_str(buf, buf_size);
    ASSERT_EQ(got, want) << "format " << show(fmt) << " (round " << round << ")";
    ASSERT_EQ(n, static_cast<int32_t>(want.size())) << "count of format " << show(fmt);
  }
}

// --- printf: the text reaches the kernel, whole ---

TEST(Format, PrintfHandsTheTextToTheKernelOnce) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_console();
  p.clear_trace();
  p.call("printf", {p.str("%d apples and %s\n"), 12u, p.str("pears")});
  auto calls = p.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].gate, 0x52);
  EXPECT_EQ(calls[0].count, 2u);
  EXPECT_EQ(p.console(), "12 apples and pears\n");
}

TEST(Format, PrintfReturnsTheKernelsResult) {
  GuestProcess p = GuestProcess::with_ulib();
  for (int32_t r : {0, 77, -5}) {
    p.override_call(1, [r](Call&) { return std::optional<CallResult>(CallResult::of(r)); });
    EXPECT_EQ(static_cast<int32_t>(p.call("printf", {p.str("hi")})), r) << "kernel answer " << r;
  }
}

// Texts beyond printf's 1023-character buffer reach the kernel in pieces
// of at most 1023 characters; nothing is lost or reordered.
TEST(Format, PrintfOfLongTextsGoesInPieces) {
  struct Case { size_t length; size_t pieces; };
  const Case cases[] = {{0, 1}, {1022, 1}, {1023, 1}, {1024, 2}, {2046, 2}, {2047, 3}, {5000, 5}};
  GuestProcess p = GuestProcess::with_ulib();
  std::vector<std::string> pieces;
  // Each piece as the kernel sees it, before the buffer is refilled.
  p.override_call(1, [&](Call& c) {
    pieces.push_back(c.string(0, 1u << 20).value_or("(bad)"));
    return std::optional<CallResult>();
  });
  for (const Case& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    pieces.clear();
    p.clear_console();
    int32_t r = static_cast<int32_t>(p.call("printf", {p.str("%s"), p.str(text)}));
    EXPECT_EQ(pieces.size(), c.pieces) << "length " << c.length;
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(piece.size(), 1023u) << "length " << c.length;
      joined += piece;
    }
    EXPECT_TRUE(joined == text) << "the pieces make up the text, length " << c.length;
    EXPECT_TRUE(p.console() == text) << "the console shows the text, length " << c.length;
    EXPECT_EQ(r, static_cast<int32_t>(c.length)) << "the pieces' results add up, length " << c.length;
  }
}

TEST(Format, PrintfStopsAtTheFirstRefusedPiece) {
  GuestProcess p = GuestProcess::with_ulib();
  p.override_call(1, [](Call&) { return std::optional<CallResult>(CallResult::of(-3)); });
  p.clear_trace();
  int32_t r = static_cast<int32_t>(p.call("printf", {p.str("%s"), p.str(std::string(3000, 'x'))}));
  EXPECT_EQ(r, -3);
  EXPECT_EQ(p.calls(1).size(), 1u);
}

TEST(Format, ModuleMainPrintsTheBannerAndReturnsZero) {
  GuestProcess p = GuestProcess::with_ulib();
  EXPECT_EQ(p.console(), "Quoll Standard C Library.\n") << "once per load";
  p.clear_console();
  p.clear_trace();
  EXPECT_EQ(p.call("module_main", {0x1234u}), 0u);
  EXPECT_EQ(p.console(), "Quoll Standard C Library.\n");
  EXPECT_EQ(p.calls(1).size(), 1u);
}

}  // namespace
