// The console, keyboard and clock calls of ulib.mod and the stand-in's side
// of them: the screen calls, keys from a key script, the time record, and
// kbgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

// Guest arguments are unsigned 32-bit words, so a signed value is passed by its bit pattern: -1
// goes in as 0xFFFFFFFF. Results travel the other way, and tests that expect a negative answer
// cast the returned word back to int32_t before they compare.
uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }

// Builds a process whose keyboard is fed from `keys`. The script and the warning stream go into
// the options before the process is made from them. Only the stream's address is handed over, so
// the caller declares the stream before the process and lets it live longer.
GuestProcess with_keys(const std::string& keys, std::ostream* warnings = nullptr) {
  auto opts = quoll::harness::default_options();
  opts.keys = keys;
  opts.machine.warnings = warnings;
  return GuestProcess::with_ulib(opts);
}

TEST(Console, IsGuiModeAnswersTextMode) {
  GuestProcess p = GuestProcess::with_ulib();
  // Whatever was traced before this point is dropped, so the one call of number 47 counted below
  // can only come from is_gui_mode.
  p.clear_trace();
  EXPECT_EQ(p.call("is_gui_mode"), 0u);
  ASSERT_EQ(p.calls(47).size(), 1u);
  EXPECT_EQ(p.calls(47)[0].count, 1u) << "no arguments: the count is the number word alone";
}

TEST(Console, SetXyAndGetXy) {
  // Columns 0 to 79 and rows 0 to 24 are accepted, with both corners tried. The refused cases step
  // just outside each edge, and they want 7,3 because that is where the loop puts the cursor
  // before each case.
  const struct {
    int x, y;
    int32_t want_result;
    int want_x, want_y;
  } cases[] = {
      {0, 0, 0, 0, 0}, {79, 24, 0, 79, 24}, {40, 12, 0, 40, 12},
      {80, 0, -1, 7, 3}, {0, 25, -1, 7, 3}, {-1, 5, -1, 7, 3}, {5, -1, -1, 7, 3},
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t px = p.alloc(4), py = p.alloc(4);
  for (const auto& c : cases) {
    // A known position before each case makes a refusal visible: if set_xy(80, 0) moved the cursor
    // at all, get_xy would no longer answer 7,3.
    p.call("set_xy", {7, 3});
    EXPECT_EQ(static_cast<int32_t>(p.call("set_xy", {w(c.x), w(c.y)})), c.want_result) << c.x << "," << c.y;
    // Neither word can look right by being left over from the previous case, since the filler is
    // no valid column or row.
    p.set_u32(px, 0xEEEEEEEE);
    p.set_u32(py, 0xEEEEEEEE);
    EXPECT_EQ(p.call("get_xy", {px, py}), 0u);
    EXPECT_EQ(static_cast<int32_t>(p.u32(px)), c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(static_cast<int32_t>(p.u32(py)), c.want_y) << c.x << "," << c.y;
  }
}

TEST(Console, GetXyWithABadPointerStoresNothing) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t px = p.alloc(4, 0xEE);
  p.call("set_xy", {5, 6});
  // The good pointer comes first and the bad one second. A version that stored x before it checked
  // the second pointer would leave 5 in px, and the filler check after this call would fail.
  EXPECT_EQ(static_cast<int32_t>(p.call("get_xy", {px, 0x10})), -1);
  EXPECT_EQ(p.u32(px), 0xEEEEEEEEu) << "checked both before storing either";
  EXPECT_EQ(static_cast<int32_t>(p.call("get_xy", {0, px})), -1);
}

TEST(Console, PrintfTextGoesOnTheScreenAtTheCursor) {
  GuestProcess p = GuestProcess::with_ulib();
  auto& con = p.machine().console();
  // Four columns are left on row 10, so "abcd" fills 76 to 79 and "ef" wraps to row 11. The
  // newline leads to row 12, where x stands at column 0, the tab moves on to column 8, and "y%d"
  // takes 8 to 10, which leaves the cursor at 11.
  p.call("set_xy", {76, 10});
  p.clear_console();
  // The text is the argument of a "%s", so its own "%d" is data and must come out unchanged.
  p.call("printf", {p.str("%s"), p.str("abcdef\nx\ty%d")});
  EXPECT_EQ(con.row_text(10), std::string(76, ' ') + "abcd");
  EXPECT_EQ(con.row_text(11), "ef");
  EXPECT_EQ(con.row_text(12), "x       y%d");
  EXPECT_EQ(con.cursor_x(), 11);
  EXPECT_EQ(con.cursor_y(), 12);
  EXPECT_EQ(p.console(), "abcdef\nx\ty%d") << "the text as printed";
}

TEST(Console, DelLineErasesToTheEndOfTheRowAndAnswersZero) {
  // Only a cell on the screen erases anything: from column 3 the row keeps "abc", from 0 nothing.
  // A column of 80 or -1, or row 25, still answers 0 but leaves the row as it was.
  const struct {
    int x, y;
    std::string want_row5;
  } cases[] = {
      {3, 5, "abc"}, {0, 5, ""}, {79, 5, "abcdefghij"}, {80, 5, "abcdefghij"}, {-1, 5, "abcdefghij"},
      {3, 25, "abcdefghij"},
  };
  for (const auto& c : cases) {
    // A process per case, because an erased row would spoil the starting text of the next one.
    GuestProcess p = GuestProcess::with_ulib();
    p.call("set_xy", {0, 5});
    p.call("printf", {p.str("abcdefghij")});
    EXPECT_EQ(p.call("del_line", {w(c.x), w(c.y)}), 0u) << c.x << "," << c.y;
    EXPECT_EQ(p.machine().console().row_text(5), c.want_row5) << c.x << "," << c.y;
    EXPECT_EQ(p.machine().console().cursor_x(), 10) << "the cursor stays";
  }
}

TEST(Console, DirectDispStrWritesAtACellWithoutMovingTheCursor) {
  GuestProcess p = GuestProcess::with_ulib();
  auto& con = p.machine().console();
  p.call("set_xy", {2, 2});
  p.clear_trace();
  p.clear_console();
  // Ten cells remain from column 70, so "12:00 read" fills the row and the "y" wraps to row 21.
  // The cursor must still be at the 2,2 set above, which tells this call from printing.
  EXPECT_EQ(p.call("direct_disp_str", {70, 20, p.str("12:00 ready")}), 0u);
  EXPECT_EQ(con.row_text(20), std::string(70, ' ') + "12:00 read");
  EXPECT_EQ(con.row_text(21), "y");
  EXPECT_EQ(con.cursor_x(), 2);
  EXPECT_EQ(con.cursor_y(), 2);
  EXPECT_EQ(p.console(), "") << "not printed text";
  EXPECT_EQ(p.calls(38).size(), 1u);
}

TEST(Console, DirectDispStrOfNothingAsksNoKernel) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  // A null pointer and an empty string are both answered inside the module with 0; call 38, which
  // the previous test sees once for a real text, must not appear.
  EXPECT_EQ(p.call("direct_disp_str", {1, 1, 0}), 0u);
  EXPECT_EQ(p.call("direct_disp_str", {1, 1, p.str("")}), 0u);
  EXPECT_TRUE(p.calls(38).empty());
}

TEST(Console, GetchReturnsTheScriptsKeysInOrder) {
  // Named keys and plain ones mix in one script. {Home} arrives as 0xA1, the newline as 13 and
  // {Esc} as 27, while a code in braces comes through whole, even 0x12345, which is wider than a
  // byte.
  GuestProcess p = with_keys("a{Home}{0xA2}\n{Esc}{0x12345}");
  const uint32_t want[] = {'a', 0xA1, 0xA2, 13, 27, 0x12345};
  for (uint32_t k : want) EXPECT_EQ(p.call("getch"), k);
  auto gets = p.calls(5);
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].gate, 0x50);
}

TEST(Console, GetchExStoresTheControlKeyState) {
  // The state word adds up the held keys: Shift gives 1 and Ctrl 2, and Alt with Ctrl gives 6, so
  // Alt counts 4. Ctrl+a also changes the code itself, to 1. The last two keys, y and z, are kept
  // for the pointer checks after the loop.
  GuestProcess p = with_keys("x{Ctrl+a}{Shift+Tab}{Alt+Ctrl+Left}yz");
  uint32_t ps = p.alloc(4);
  const struct {
    uint32_t code, state;
  } want[] = {{'x', 0}, {1, 2}, {9, 1}, {0xA6, 6}};
  for (const auto& k : want) {
    p.set_u32(ps, 0xEEEEEEEE);
    EXPECT_EQ(p.call("getch_ex", {ps}), k.code);
    EXPECT_EQ(p.u32(ps), k.state) << "key " << k.code;
  }
  EXPECT_EQ(p.call("getch_ex", {0}), static_cast<uint32_t>('y')) << "a null pointer asks for no state";
  // The pointer has to be checked before a key is taken. Otherwise z would be lost here, and the
  // getch that follows would find the script used up and end the program.
  EXPECT_EQ(static_cast<int32_t>(p.call("getch_ex", {0x10})), -1) << "a bad pointer fails";
  EXPECT_EQ(p.call("getch"), static_cast<uint32_t>('z')) << "and takes no key";
}

TEST(Console, KbhitTellsWhetherAKeyWaitsWithoutTakingIt) {
  GuestProcess p = with_keys("ab");
  EXPECT_EQ(p.call("kbhit"), 1u);
  EXPECT_EQ(p.call("kbhit"), 1u);
  EXPECT_EQ(p.call("getch"), static_cast<uint32_t>('a'));
  EXPECT_EQ(p.call("kbhit"), 1u);
  EXPECT_EQ(p.call("getch"), static_cast<uint32_t>('b'));
  EXPECT_EQ(p.call("kbhit"), 0u);
  ASSERT_FALSE(p.calls(37).empty());
  EXPECT_EQ(p.calls(37)[0].count, 1u);
}

TEST(Console, AProgramWaitingForAKeyEndsWhenTheKeysRunOut) {
  // `reads_before` is how many keys plain getch takes first, so that the call under test meets an
  // empty script. input_str needs none: it reads a, b and c itself and then waits for an Enter
  // that never comes.
  const struct {
    const char* fn;
    std::string keys;
    int reads_before;
  } cases[] = {{"getch", "", 0}, {"getch", "ab", 2}, {"getch_ex", "a", 1}, {"input_str", "abc", 0}};
  for (const auto& c : cases) {
    std::ostringstream warnings;
    GuestProcess p = with_keys(c.keys, &warnings);
    uint32_t buf = p.alloc(41);
    for (int i = 0; i < c.reads_before; ++i) p.call("getch");
    // One argument list serves all three functions: input_str takes the buffer and its size of 40,
    // with the 41st byte for the NUL, getch_ex takes the buffer as its state pointer, and getch
    // uses neither.
    std::vector<uint32_t> args = {buf, 40};
    // try_call gives no value when the guest ends before the function returns, which is the
    // outcome wanted here.
    EXPECT_FALSE(p.try_call(p.address_of(c.fn), args).has_value()) << c.fn << " returned";
    EXPECT_TRUE(p.exited()) << c.fn;
    EXPECT_NE(p.exit_code(), 0) << c.fn;
    EXPECT_NE(warnings.str().find("the program waits for a key, and the key script is used up"), std::string::npos)
        << c.fn << ": " << warnings.str();
  }
}

TEST(Console, AProgramPollingForKeysThatCannotComeIsEnded) {
  // A program that polls kbhit for ever: its loop runs in the guest.
  std::ostringstream warnings;
  GuestProcess p = with_keys("", &warnings);
  uint32_t kbhit = p.address_of("kbhit");
  // call kbhit; test eax, eax; jz back to the call; ret
  const uint8_t loop[] = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0x85, 0xC0, 0x74, 0xF5, 0xC3};
  // The jump at the end of the loop is relative: the mov takes 5 bytes and the call, test and jz 2
  // each, 11 in all, so its offset byte 0xF5 (-11) leads back to the first byte. Adding or
  // removing an instruction changes that offset.
  std::vector<uint8_t> code(std::begin(loop), std::end(loop));
  // Fills the four zero bytes after the 0xB8 opcode with the address of kbhit, lowest byte first,
  // as the mov's immediate operand.
  for (int i = 0; i < 4; ++i) code[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(kbhit >> (8 * i));
  uint32_t at = p.code(code);
  // The kernel's patience is a million answers of 0 in a row, each a gate
  // exit of its own (on the native engine a ptrace stop). The run starts
  // with all but the last 1000 of them given, as a program that had
  // polled that long would have, and must end exactly at the millionth.
  constexpr uint32_t kPatience = 1000000, kLeft = 1000;
  p.machine().console().keyboard().empty_polls = kPatience - kLeft;
  p.clear_trace();
  EXPECT_FALSE(p.try_call(at, {}).has_value());
  EXPECT_TRUE(p.exited());
  // An exact count catches an error of one either way: 999000 empty answers are preset, so the
  // 1000th call made here is the millionth.
  EXPECT_EQ(p.calls(37).size(), kLeft) << "kbhit calls before the program was ended";
  EXPECT_NE(warnings.str().find("keeps polling for a key, and the key script is used up"), std::string::npos)
      << warnings.str();
}

// Mirrors the guest's record: eight 32-bit words, 32 bytes without padding. The test copies guest
// memory straight over it, so the order and width of the fields must stay as they are.
struct TimeRec {
  uint32_t year, month, day, hour, minute, second, ms, weekday;
  bool operator==(const TimeRec&) const = default;
};

// Lets a failed comparison print a readable date and time in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const TimeRec& t) {
  return os << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":" << t.second << "."
            << t.ms << " day " << t.weekday;
}

TEST(Console, GetTimeFillsTheRecordFromTheVirtualClock) {
  // 3723004 ms is 1 h, 2 min, 3 s and 4 ms. Weekdays count from Sunday as 0, and the clock starts
  // on a Saturday, 6. The last case is 1520 days on: 1520 leaves 1 when divided by 7, so it is a
  // Sunday. Cases must be in rising order, because the clock is only moved forward.
  const struct {
    uint64_t at_ms;  // virtual time since the start of the machine
    TimeRec want;
  } cases[] = {
      {0, {2000, 1, 1, 0, 0, 0, 0, 6}},
      {3723004, {2000, 1, 1, 1, 2, 3, 4, 6}},
      {86399999, {2000, 1, 1, 23, 59, 59, 999, 6}},
      {86400000, {2000, 1, 2, 0, 0, 0, 0, 0}},
      {59ull * 86400000, {2000, 2, 29, 0, 0, 0, 0, 2}},
      {60ull * 86400000, {2000, 3, 1, 0, 0, 0, 0, 3}},
      {366ull * 86400000, {2001, 1, 1, 0, 0, 0, 0, 1}},
      {(366ull + 365 + 365 + 365 + 59) * 86400000, {2004, 2, 29, 0, 0, 0, 0, 0}},
  };
  GuestProcess p = GuestProcess::with_ulib();
  ASSERT_EQ(p.machine().now_ms(), 0u) << "the cases count from a clock at 0";
  // 32 bytes for the record and 4 filled with 0xEE behind it, to show a ninth word being written.
  uint32_t pt = p.alloc(36, 0xEE);
  for (const auto& c : cases) {
    uint64_t now = p.machine().now_ms();
    for (uint64_t left = c.at_ms - now; left > 0;) {
      // delay takes one 32-bit argument, so a long wait is cut into steps that stay positive as a
      // signed number. The 58 days between day 1 and day 59 are 5011200000 ms and take three
      // steps.
      uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFF));
      p.call("delay", {step});
      left -= step;
    }
    ASSERT_EQ(p.machine().now_ms(), c.at_ms);
    EXPECT_EQ(p.call("get_time", {pt}), 0u);
    auto b = p.read(pt, 36);
    TimeRec got;
    std::memcpy(&got, b.data(), sizeof got);
    EXPECT_EQ(got, c.want) << "at " << c.at_ms << " ms";
    EXPECT_EQ(b[32], 0xEE) << "eight words, no more";
  }
  EXPECT_EQ(static_cast<int32_t>(p.call("get_time", {0x10})), -1);
}

// ------------------------------------------------------------- kbgets

struct Split {
  // One kbgets call and its outcome. The function returns the offset at which the next read should
  // start, so a buffer can be walked by passing each result back in: "ab\r\ncd" gives 4 after
  // "ab", then 6 after "cd".
  std::string buffer;
  int size;             // nBuffSize
  int offset;           // nReadOffset
  int str_size;         // nStrSize
  int want_offset;
  std::string want_line;
};

TEST(Console, KbgetsTakesOneLineOutOfABuffer) {
  // A CR ends a line, and an LF right after it is skipped if it lies within the size; an LF alone
  // is ordinary text. A line too long for the target comes in pieces: with 3 bytes, "abcd\r"
  // yields "ab", "cd" and "" at offsets 2, 4 and 5. An offset outside the buffer comes back
  // unchanged with an empty line.
  const Split cases[] = {
      {"ab\r\ncd", 6, 0, 40, 4, "ab"},
      {"ab\r\ncd", 6, 4, 40, 6, "cd"},
      {"ab\rcd", 5, 0, 40, 3, "ab"},
      {"a\nb\rc", 5, 0, 40, 4, "a\nb"},
      {"abcd\r", 5, 0, 3, 2, "ab"},
      {"abcd\r", 5, 2, 3, 4, "cd"},
      {"abcd\r", 5, 4, 3, 5, ""},
      {"ab\r\n", 3, 0, 40, 3, "ab"},     // the LF lies outside the buffer
      {"ab\r\n", 4, 0, 40, 4, "ab"},
      {"\r\nx", 3, 0, 40, 2, ""},
      {"", 0, 0, 40, 0, ""},
      {"abc", 3, 3, 40, 3, ""},
      {"abc", 3, 7, 40, 7, ""},
      {"abc", 3, 0, 2, 1, "a"},
      {"abc", 3, 0, 1, 0, ""},            // no room for a character and its NUL
      {"abc", 3, -2, 40, -2, ""},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const auto& c : cases) {
    uint32_t buf = p.alloc(static_cast<uint32_t>(c.buffer.size()) + 1);
    p.write(buf, std::vector<uint8_t>(c.buffer.begin(), c.buffer.end()));
    uint32_t room = static_cast<uint32_t>(c.str_size);
    // Eight filler bytes lie behind the nStrSize bytes that kbgets may use, and the loop at the
    // end checks that they survive.
    uint32_t str = p.alloc(room + 8, 0xEE);
    std::string name = testing::PrintToString(c.buffer) + " size " + std::to_string(c.size) + " from " +
                       std::to_string(c.offset) + " into " + std::to_string(c.str_size);
    int32_t r = static_cast<int32_t>(
        p.call("kbgets", {buf, w(c.size), w(c.offset), str, w(c.str_size)}));
    EXPECT_EQ(r, c.want_offset) << name;
    EXPECT_EQ(p.read_str(str, room), c.want_line) << name;
    for (uint8_t b : p.read(str + room, 8)) EXPECT_EQ(b, 0xEE) << name << ": wrote past nStrSize bytes";
  }
}

TEST(Console, TheEditorsHelpers) {
  // insert_char answers the index after the new character, so inserting at 2 gives 3, and it
  // stores only the low byte: 0x1A2 goes in as 0xA2. delete_char answers 0 and leaves the text
  // alone at index 3 of "abc", where only the NUL stands; `ch` means nothing to it.
  const struct {
    std::string fn;
    std::string s;
    int i, ch;
    uint32_t want_result;
    std::string want;
  } cases[] = {
      {"insert_char", "abc", 0, 'x', 1, "xabc"},
      {"insert_char", "abc", 2, 'x', 3, "abxc"},
      {"insert_char", "abc", 3, 'x', 4, "abcx"},
      {"insert_char", "", 0, 0x1A2, 1, "\xA2"},
      {"delete_char", "abc", 0, 0, 0, "bc"},
      {"delete_char", "abc", 2, 0, 0, "ab"},
      {"delete_char", "abc", 3, 0, 0, "abc"},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const auto& c : cases) {
    uint32_t s = p.alloc(16);
    p.write_str(s, c.s);
    uint32_t r = c.fn == "insert_char" ? p.call("insert_char", {s, w(c.i), w(c.ch)}) : p.call("delete_char", {s, w(c.i)});
    std::string name = c.fn + "(" + c.s + ", " + std::to_string(c.i) + ")";
    EXPECT_EQ(r, c.want_result) << name;
    EXPECT_EQ(p.read_str(s), c.want) << name;
  }
}

TEST(Console, PrintStarWritesThatManyStars) {
  // The count is capped at 259, so 400 gives no more stars than 259 does, and a negative count
  // prints nothing. The answer is 0 in each case.
  const struct {
    int n;
    std::string want;
  } cases[] = {{0, ""}, {1, "*"}, {5, "*****"}, {259, std::string(259, '*')}, {400, std::string(259, '*')}, {-3, ""}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const auto& c : cases) {
    p.clear_console();
    EXPECT_EQ(p.call("print_star", {w(c.n)}), 0u) << c.n;
    EXPECT_EQ(p.console(), c.want) << c.n;
  }
}

}  // namespace
