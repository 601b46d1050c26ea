// The line editor of ulib.mod (input_str, input_pass, internal_input_str)
// driven by key scripts: the text it returns, the screen row and the cursor
// after every redraw, and the kernel calls of each redraw.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

// The edit line as the user sees it when the editor waits for a key.
struct View {
  std::string line;  // the row from the start column, blanks at its end cut
  int cursor_x;
  bool operator==(const View&) const = default;
};

// PrintToString quotes and escapes the line, so bytes such as 0xA2 and blanks within the text stay
// visible in a failure message.
std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "{" << testing::PrintToString(v.line) << ", cursor " << v.cursor_x << "}";
}

// One editing session: the starting state, the keys, and what must come of it. The tables fill the
// fields by position, so their order matters; `flag` stands last so that the cases with plain echo
// can leave it out.
struct Edit {
  std::string name;
  int x = 0;                 // start column (row 3)
  std::string initial;
  int size = 40;
  std::string keys;
  std::string want_text;
  std::vector<View> want_views;  // at each key read; empty: only the last is checked
  View want_last;
  int flag = 0;              // internal_input_str's nFlag
};

// run_edit puts the cursor on this row and reads the views from it, and its faked cursor answer
// reports the same row.
constexpr int kRow = 3;
constexpr uint8_t kGuard = 0xEE;

// `result` is the function's own answer, and `views` has one entry for each key the editor asked
// for, the final Enter included.
struct Outcome {
  uint32_t result;
  std::string text;
  bool guard_intact;
  std::vector<View> views;
};

// Runs internal_input_str once in a fresh process and observes it through the kernel calls it
// makes. With `reported_x` the editor is told a start column other than the real one; the views
// are still cut at e.x, so even a column of 100000 never reaches the substr below.
Outcome run_edit(const Edit& e, std::optional<int> reported_x = std::nullopt) {
  auto opts = quoll::harness::default_options();
  opts.keys = e.keys;
  GuestProcess p = GuestProcess::with_ulib(opts);
  auto& con = p.machine().console();
  con.set_cursor(e.x, kRow);
  if (reported_x) {
    // A kernel that reports a column the screen does not have.
    p.override_call(34, [x = *reported_x](Call& c) -> std::optional<CallResult> {
      // The two arguments of the cursor query are the addresses for the column and the row.
      // Answering here keeps the call from the kernel, which would report the true position.
      c.memory().write32(c.word(0), static_cast<uint32_t>(x));
      c.memory().write32(c.word(1), kRow);
      return CallResult::of(0);
    });
  }
  // A key read marks the moment when a redraw is complete, so the screen is recorded there, before
  // the key has any effect. The first view therefore shows the initial text, and the last one the
  // line as it stood when Enter was read.
  std::vector<View> views;
  int x0 = e.x;
  p.override_call(5, [&con, &views, x0](Call&) -> std::optional<CallResult> {
    std::string row = con.row(kRow).substr(static_cast<size_t>(x0));
    // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased and an empty line is recorded.
    row.erase(row.find_last_not_of(' ') + 1);
    views.push_back({row, con.cursor_x()});
    return std::nullopt;  // the kernel serves the key
  });
  uint32_t room = static_cast<uint32_t>(e.size + 1);
  // nSize counts characters without the NUL, so the editor may use nSize + 1 bytes. The 16 guard
  // bytes after them must still hold their filler when it returns.
  uint32_t buf = p.alloc(room + 16, kGuard);
  p.write_str(buf, e.initial);
  uint32_t r = p.call("internal_input_str", {buf, static_cast<uint32_t>(e.size), static_cast<uint32_t>(e.flag)});
  bool intact = true;
  for (uint8_t b : p.read(buf + room, 16)) intact = intact && b == kGuard;
  return {r, p.read_str(buf, room), intact, views};
}

// Repeats the alphabet, so a shift of the window by a few characters shows up in the text:
// letters(100).substr(21) starts with v and has 79 characters.
std::string letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(Editor, EditingKeys) {
  // Views count keys, not changes: "ac{Left}b\n" is five keys and gives five views. The cursor
  // column is the start column plus the insertion point, which is why the text with a line feed
  // shows only "a" on the row and yet has its cursor at 3.
  const std::vector<Edit> cases = {
      {"an initial text is shown with the insertion point at its end; Enter keeps it",
       10, "hello", 40, "\n", "hello", {{"hello", 15}}, {"hello", 15}},
      {"characters go in at the insertion point", 0, "", 40, "ac{Left}b\n", "abc",
       {{"", 0}, {"a", 1}, {"ac", 2}, {"ac", 1}, {"abc", 2}}, {"abc", 2}},
      {"with nSize 3 the fourth letter is refused", 0, "", 3, "abcd\n", "abc", {}, {"abc", 3}},
      {"at the limit nothing goes in the middle either", 0, "abc", 3, "{Left}{Left}x\n", "abc", {}, {"abc", 1}},
      {"Backspace removes the character before the insertion point", 0, "abc", 40, "{Left}{Backspace}\n", "ac",
       {}, {"ac", 1}},
      {"Backspace at the start changes nothing", 0, "ab", 40, "{Home}{Backspace}\n", "ab", {}, {"ab", 0}},
      {"Delete removes the character at the insertion point", 0, "abc", 40, "{Home}{Delete}\n", "bc", {},
       {"bc", 0}},
      {"Delete at the end changes nothing", 0, "ab", 40, "{Delete}\n", "ab", {}, {"ab", 2}},
      {"Left at the start and Right at the end change nothing", 0, "ab", 40, "{Home}{Left}{End}{Right}\n", "ab",
       {{"ab", 2}, {"ab", 0}, {"ab", 0}, {"ab", 2}, {"ab", 2}}, {"ab", 2}},
      {"Home and End", 5, "abc", 40, "{Home}x{End}y\n", "xabcy", {}, {"xabcy", 10}},
      {"Tab inserts a space", 0, "", 40, "a{Tab}b\n", "a b", {}, {"a b", 3}},
      {"Up and Down change nothing", 0, "ab", 40, "{Left}{Up}{Down}c\n", "acb", {}, {"acb", 2}},
      {"0xA2 and 0xA5 go in as bytes", 0, "", 40, "a{0xA2}{0xA5}\n", "a\xA2\xA5", {}, {"a\xA2\xA5", 3}},
      {"a line feed goes in as a character", 0, "", 40, "a{LF}b\n", "a\nb", {}, {"a", 3}},
      {"only the low byte of a larger code goes in", 0, "", 40, "{0x141}{0x1A1}\n", "A\xA1", {}, {"A\xA1", 2}},
      {"a code whose low byte is 0 is ignored", 0, "ab", 40, "{0x100}{0x0}{Left}{0x200}\n", "ab", {}, {"ab", 1}},
      {"Esc empties the text and editing goes on", 0, "abc", 40, "{Esc}xy\n", "xy",
       {{"abc", 3}, {"", 0}, {"x", 1}, {"xy", 2}}, {"xy", 2}},
      {"Esc then Enter returns an empty text", 0, "abc", 40, "{Esc}\n", "", {}, {"", 0}},
      {"a typed %d and %s are shown as typed", 0, "", 40, "a%d%s%\n", "a%d%s%", {}, {"a%d%s%", 6}},
  };
  for (const auto& e : cases) {
    Outcome o = run_edit(e);
    EXPECT_EQ(o.result, 0u) << e.name;
    EXPECT_EQ(o.text, e.want_text) << e.name;
    EXPECT_TRUE(o.guard_intact) << e.name << ": wrote past the nSize + 1 bytes";
    // back() on an empty vector is undefined, so the test stops here if the editor never asked for
    // a key.
    ASSERT_FALSE(o.views.empty()) << e.name;
    if (!e.want_views.empty()) {
      EXPECT_EQ(o.views, e.want_views) << e.name;
    }
    EXPECT_EQ(o.views.back(), e.want_last) << e.name;
  }
}

TEST(Editor, TheWindowScrollsWhenTheTextOutgrowsTheRow) {
  // From column 70 there is room for 9 characters, the cursor reaching 79 behind the last. The
  // window starts at the insertion point, but no later than 9 before the end. With 12 characters
  // that limit is 3: point 1 shows "bcdefghij" with the cursor at 70, while point 4 shows
  // "defghijkl" with the cursor at 71.
  const std::vector<Edit> cases = {
      {"at column 70 a 12-character text shows its last 9, then Home the first 9, then Right characters 1-9",
       70, "abcdefghijkl", 40, "{Home}{Right}\n", "abcdefghijkl",
       {{"defghijkl", 79}, {"abcdefghi", 70}, {"bcdefghij", 70}}, {"bcdefghij", 70}},
      {"typing past the room keeps the end in view", 70, "", 40, "abcdefghijk\n", "abcdefghijk",
       {{"", 70}, {"a", 71}, {"ab", 72}, {"abc", 73}, {"abcd", 74}, {"abcde", 75}, {"abcdef", 76}, {"abcdefg", 77},
        {"abcdefgh", 78}, {"abcdefghi", 79}, {"bcdefghij", 79}, {"cdefghijk", 79}},
       {"cdefghijk", 79}},
      {"within the last 9 the end stays in view", 70, "abcdefghijkl", 40, "{Left}{Left}{Left}\n", "abcdefghijkl",
       {{"defghijkl", 79}, {"defghijkl", 78}, {"defghijkl", 77}, {"defghijkl", 76}}, {"defghijkl", 76}},
      {"farther left the window starts at the insertion point", 70, "abcdefghijkl", 40,
       "{Home}{Right}{Right}\n", "abcdefghijkl", {}, {"cdefghijk", 70}},
      {"back within the last 9 the end is in view again", 70, "abcdefghijkl", 40,
       "{Home}{Right*4}\n", "abcdefghijkl", {}, {"defghijkl", 71}},
      {"End brings the end back", 70, "abcdefghijkl", 40, "{Home}{End}\n", "abcdefghijkl", {}, {"defghijkl", 79}},
      {"the full row at column 0 is 79 characters", 0, letters(100), 120, "\n", letters(100),
       {}, {letters(100).substr(21), 79}},
      {"input_pass-style stars follow the window", 70, "abcdefghijkl", 40, "{Home}\n", "abcdefghijkl",
       {{"*********", 79}, {"*********", 70}}, {"*********", 70}, 1},
  };
  for (const auto& e : cases) {
    Outcome o = run_edit(e);
    EXPECT_EQ(o.text, e.want_text) << e.name;
    ASSERT_FALSE(o.views.empty()) << e.name;
    if (!e.want_views.empty()) {
      EXPECT_EQ(o.views, e.want_views) << e.name;
    }
    EXPECT_EQ(o.views.back(), e.want_last) << e.name;
  }
}

// Edits in the middle, at the end and by Backspace all have to redraw as stars, while the buffer
// receives the real text. Five characters from column 10 leave the cursor at 15.
TEST(Editor, PasswordEchoShowsStarsAndNeverTheCharacters) {
  auto opts = quoll::harness::default_options();
  opts.keys = "se{Left}c{End}re{Backspace}t\n";  // s, e, sce, scer, scere, scer, scert
  GuestProcess p = GuestProcess::with_ulib(opts);
  p.machine().console().set_cursor(10, 2);
  uint32_t buf = p.alloc(41);
  p.clear_trace();
  EXPECT_EQ(p.call("input_pass", {buf, 40}), 0u);
  EXPECT_EQ(p.read_str(buf), "scert");
  EXPECT_EQ(p.machine().console().row_text(2), std::string(10, ' ') + "*****");
  for (auto& t : p.calls(1)) {
    std::string shown = p.read_str(t.args[0]);
    EXPECT_EQ(shown.find_first_not_of('*'), std::string::npos) << "printed " << shown;
  }
  EXPECT_EQ(p.machine().console().cursor_x(), 15);
}

// Both functions get the same keys and must return the same text; only the row on the screen
// differs.
TEST(Editor, InputStrAndInputPassEchoTheirWay) {
  const struct {
    const char* fn;
    std::string want_row;
  } cases[] = {{"input_str", "abcde"}, {"input_pass", "*****"}};
  for (const auto& c : cases) {
    auto opts = quoll::harness::default_options();
    opts.keys = "abcde\n";
    GuestProcess p = GuestProcess::with_ulib(opts);
    p.machine().console().set_cursor(0, 5);
    uint32_t buf = p.alloc(41);
    EXPECT_EQ(p.call(c.fn, {buf, 40}), 0u) << c.fn;
    EXPECT_EQ(p.read_str(buf), "abcde") << c.fn;
    EXPECT_EQ(p.machine().console().row_text(5), c.want_row) << c.fn;
  }
}

// Every key costs one cursor move, one row erase, one text write, one more
// cursor move and one key read, in that order, after one cursor query.
TEST(Editor, EachRedrawIsMoveEraseWriteMoveThenAKeyRead) {
  auto opts = quoll::harness::default_options();
  opts.keys = "ab%{Home}\n";
  GuestProcess p = GuestProcess::with_ulib(opts);
  p.machine().console().set_cursor(4, 6);
  uint32_t buf = p.alloc(41);
  std::vector<std::string> printed;  // the buffer changes later: read each text as it comes
  // Watches each text write without replacing it: the empty answer passes the call on to the
  // kernel, so the screen and the trace stay as in a normal run.
  p.override_call(1, [&printed](Call& c) -> std::optional<CallResult> {
    printed.push_back(c.string(0).value_or("(bad)"));
    return std::nullopt;
  });
  p.clear_trace();
  p.call("input_str", {buf, 40});
  std::vector<std::string> got;
  size_t next_text = 0;
  // Turns the trace into short strings such as "35(4,6)". The nth traced call 1 takes the nth
  // recorded text, which works because both lists grow in the order of the calls. Calls 34 and 5
  // are written without their arguments.
  for (auto& t : p.trace()) {
    std::string s = std::to_string(t.number) + "(";
    if (t.number == 34 || t.number == 5) s += "";
    else if (t.number == 1) s += next_text < printed.size() ? printed[next_text++] : "(none)";
    else s += std::to_string(t.args[0]) + "," + std::to_string(t.args[1]);
    got.push_back(s + ")");
  }
  // Call 34 asks for the cursor, 35 moves it, 42 erases the row, 1 writes and 5 reads a key. Five
  // keys make five rounds. After {Home} the same text is written again and only the last move
  // differs, back to column 4; the typed % reaches the kernel as a single character.
  const std::vector<std::string> want = {
      "34()",
      "35(4,6)", "42(4,6)", "1()",    "35(4,6)", "5()",
      "35(4,6)", "42(4,6)", "1(a)",   "35(5,6)", "5()",
      "35(4,6)", "42(4,6)", "1(ab)",  "35(6,6)", "5()",
      "35(4,6)", "42(4,6)", "1(ab%)", "35(7,6)", "5()",
      "35(4,6)", "42(4,6)", "1(ab%)", "35(4,6)", "5()",
  };
  EXPECT_EQ(got, want);
}

TEST(Editor, AStartColumnTheScreenDoesNotHaveWritesNothingOutside) {
  // The real cursor stays at column 0 and only the answer to the cursor query is wrong. Size 10
  // keeps the first ten of sixteen letters. With -1000 as the start, all 290 letters count as
  // fitting the row, which makes the visible part as long as the text.
  const struct {
    std::string name;
    int reported_x;
    int size;
    std::string keys;
    std::string want_text;
  } cases[] = {
      {"beyond column 79 the line is edited unseen", 85, 10, "abc{Left}{Backspace}\n", "ac"},
      {"far beyond column 79", 100000, 10, "abcdefghijklmnop\n", "abcdefghij"},
      {"left of column 0 the visible part still fits the scratch array", -1000, 300, letters(290) + "\n",
       letters(290)},
  };
  for (const auto& c : cases) {
    // No views are given, since the screen means little with a false start column; the result, the
    // text and the guard bytes are what is compared.
    Edit e{c.name, 0, "", c.size, c.keys, c.want_text, {}, {}};
    Outcome o = run_edit(e, c.reported_x);
    EXPECT_EQ(o.result, 0u) << c.name;
    EXPECT_EQ(o.text, c.want_text) << c.name;
    EXPECT_TRUE(o.guard_intact) << c.name;
  }
}

}  // namespace
