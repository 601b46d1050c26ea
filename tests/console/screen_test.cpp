// The console's screen: printed text, the cursor, direct display, erased
// rows, the plain stream, the data stream, and the drawing on a terminal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"

using quoll::Console;

namespace {

// One step on the screen.
struct Op {
  // Print and Show use the text; Move, Show and Erase use the position, column first. Print goes
  // through the cursor, while Show writes at its own position.
  enum Kind { Print, Move, Show, Erase } kind;
  std::string text;
  int x = 0, y = 0;
};

Op print(std::string t) { return {Op::Print, std::move(t)}; }
Op move(int x, int y) { return {Op::Move, "", x, y}; }
Op show_at(int x, int y, std::string t) { return {Op::Show, std::move(t), x, y}; }
Op erase(int x, int y) { return {Op::Erase, "", x, y}; }

void apply(Console& c, const std::vector<Op>& ops) {
  for (const Op& o : ops) {
    switch (o.kind) {
      case Op::Print: c.write(o.text); break;
      case Op::Move: c.set_cursor(o.x, o.y); break;
      case Op::Show: c.show_at(o.x, o.y, o.text); break;
      case Op::Erase: c.erase_line(o.x, o.y); break;
    }
  }
}

// Blank rows are left out, so an empty string means a blank screen. row_text gives a row without
// its trailing blanks, which is why a row holding only hello reads "0:hello|", while blanks before
// or between characters are kept.
std::string rows(const Console& c) {
  std::string r;
  for (int y = 0; y < Console::kRows; ++y)
    if (!c.row_text(y).empty()) r += std::to_string(y) + ":" + c.row_text(y) + "|";
  return r;
}

struct ScreenCase {
  std::string name;
  std::vector<Op> ops;
  std::string want_rows;  // non-blank rows as "y:text|"
  // The cursor after the last step, checked in every case, so a step that should leave it alone is
  // tested for that too.
  int want_x, want_y;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every line ends in LF, the last included, so the cursor ends on the row below the last line.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Screen, PrintedTextMovesTheCursorWrapsAndScrolls) {
  std::string scrolled;
  for (int i = 6; i < 30; ++i) scrolled += std::to_string(i - 6) + ":line " + std::to_string(i) + "|";
  // For "ab\tc\td" the first tab goes from column 2 to 8 and the second from 9 to 16, so d leaves
  // the cursor at 17. From column 77 the next stop would be 80, past the edge, hence row 1.
  // Filling column 79 wraps at once, so an LF straight after it moves down a second time. Direct
  // display runs from row 23 into row 24 but drops what would pass the last cell: of "wxyz" at
  // column 78, only w and x remain.
  const ScreenCase cases[] = {
      {"text at the cursor", {print("hello")}, "0:hello|", 5, 0},
      {"LF goes to column 0 of the next row", {print("ab\ncd")}, "0:ab|1:cd|", 2, 1},
      {"CR goes to column 0 and overwrites", {print("abc\rX")}, "0:Xbc|", 1, 0},
      {"BS goes one column left without erasing", {print("abc\b\bX")}, "0:aXc|", 2, 0},
      {"BS stops at column 0", {print("\b\bA")}, "0:A|", 1, 0},
      {"TAB goes to the next multiple of 8", {print("ab\tc\td")}, "0:ab      c       d|", 17, 0},
      {"TAB near the end goes to the next row", {move(77, 0), print("\tx")}, "1:x|", 1, 1},
      {"after column 79 the next row at once", {print(repeat('a', 80))}, "0:" + repeat('a', 80) + "|", 0, 1},
      {"80 characters then LF leave a blank row", {print(repeat('a', 80) + "\nb")}, "0:" + repeat('a', 80) + "|2:b|", 1, 2},
      {"wrapping carries on on the next row", {move(78, 3), print("wxyz")}, "3:" + repeat(' ', 78) + "wx|4:yz|", 2, 4},
      {"below row 24 the screen scrolls", {print(numbered_lines(30))}, scrolled, 0, 24},
      {"a full last row scrolls", {move(0, 24), print(repeat('z', 80))}, "23:" + repeat('z', 80) + "|", 0, 24},
      {"other bytes are stored as they are", {print("a\x01\xA2" "b")}, "0:a\x01\xA2" "b|", 4, 0},
      {"set_cursor moves the cursor", {print("abc"), move(1, 0), print("X")}, "0:aXc|", 2, 0},
      {"set_cursor outside the screen is refused",
       {move(5, 5), move(80, 0), move(0, 25), move(-1, 0), move(0, -1)}, "", 5, 5},
      {"show_at writes at a cell and leaves the cursor", {move(3, 2), show_at(10, 1, "hi")}, "1:          hi|", 3, 2},
      {"show_at goes on on the next row and does not scroll",
       {show_at(78, 23, "abcd"), show_at(78, 24, "wxyz")}, "23:" + repeat(' ', 78) + "ab|24:cd" + repeat(' ', 76) + "wx|", 0, 0},
      {"show_at outside the screen writes nothing", {show_at(80, 0, "a"), show_at(0, 25, "b"), show_at(-1, 0, "c")}, "", 0, 0},
      {"show_at stores control bytes as cells", {show_at(0, 0, "a\nb")}, "0:a\nb|", 0, 0},
      {"erase from a column to the end of the row",
       {print("abcdef\nghijkl"), erase(2, 0), move(9, 9)}, "0:ab|1:ghijkl|", 9, 9},
      {"erase from column 0 blanks the row", {print("abc"), erase(0, 0)}, "", 3, 0},
      {"erase outside the screen changes nothing", {print("abc"), erase(80, 0), erase(0, 25), erase(-1, 0)}, "0:abc|", 3, 0},
  };
  for (const auto& c : cases) {
    Console con;
    apply(con, c.ops);
    EXPECT_EQ(rows(con), c.want_rows) << c.name;
    EXPECT_EQ(con.cursor_x(), c.want_x) << c.name;
    EXPECT_EQ(con.cursor_y(), c.want_y) << c.name;
  }
}

TEST(Screen, ThePlainStreamCarriesPrintedTextExactlyAndNothingElse) {
  std::ostringstream out;  // outlives the console, which draws into it as it goes
  Console con;
  con.set_output(&out);
  con.set_capture(true);
  // Only the printed strings may show up in the stream. The %d checks that text is not taken as a
  // format, and the tab, CR and BS must come through as bytes, not as the cursor moves they cause
  // on the screen.
  apply(con, {print("a%d\n"), move(40, 10), erase(0, 10), show_at(0, 0, "direct"), print("\tb\r\b"), print("")});
  con.flush();
  EXPECT_EQ(out.str(), "a%d\n\tb\r\b");
  EXPECT_EQ(con.captured(), "a%d\n\tb\r\b");
}

// With a data stream (quoll-run --filter), writes to handle 1 reach it byte
// for byte, every value included, and never the screen or the console's
// stream; without one they are printed text like any other.
TEST(Screen, DataWritesGoToTheDataStreamUnchanged) {
  // All 256 values, so NUL, CR, LF and bytes beyond ASCII would each reveal a translation on the
  // way.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  std::ostringstream out, data;
  Console con;
  con.set_output(&out);
  con.set_data_output(&data);
  con.write("banner\n");
  con.write_data(bytes);
  con.flush();
  EXPECT_EQ(data.str(), bytes);
  EXPECT_EQ(out.str(), "banner\n");
  // The banner's LF left the cursor on row 1, where the data would have started had it been
  // printed.
  EXPECT_EQ(con.row_text(1), "") << "data reached the screen";

  std::ostringstream plain;
  Console without;
  without.set_output(&plain);
  without.write_data("text\n");
  EXPECT_EQ(plain.str(), "text\n");
  EXPECT_EQ(without.row_text(0), "text");
}

// A terminal as far as the drawing uses one: cursor positioning, erase
// display, and characters that move the cursor right.
struct FakeTerminal {
  int cols, rows;
  std::vector<std::string> cells;
  int x = 0, y = 0;
  FakeTerminal(int c, int r) : cols(c), rows(r), cells(static_cast<size_t>(r), std::string(static_cast<size_t>(c), ' ')) {}
  // Position and cells last from one call to the next, but an escape sequence must be complete
  // within one call. A failed ASSERT only returns from this function, so the caller has to check
  // for it.
  void feed(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '\x1b') {
        ASSERT_LT(i + 1, s.size());
        ASSERT_EQ(s[i + 1], '[');
        size_t j = i + 2;
        // Starts with one zero so that a missing parameter reads as 0; each semicolon adds
        // another. "3;12" becomes 3 and 12.
        std::vector<int> p{0};
        for (; j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';'); ++j)
          if (s[j] == ';') p.push_back(0);
          else p.back() = p.back() * 10 + (s[j] - '0');
        ASSERT_LT(j, s.size());
        if (s[j] == 'H') {
          // Positions are sent counting from 1, row first, and 0 or a missing number means 1:
          // "3;12" sets y to 2 and x to 11.
          y = std::max(1, p[0]) - 1;
          x = (p.size() > 1 ? std::max(1, p[1]) : 1) - 1;
        } else if (s[j] == 'J') {
          ASSERT_EQ(p[0], 2);
          for (auto& r : cells) r.assign(static_cast<size_t>(cols), ' ');
        } else {
          FAIL() << "unexpected sequence final " << s[j];
        }
        i = j;
      } else if (ch == '\n') {
        // LF also returns to column 0 here, and on the last row it scrolls the cells up by one.
        if (y + 1 < rows) ++y;
        else { cells.erase(cells.begin()); cells.push_back(std::string(static_cast<size_t>(cols), ' ')); }
        x = 0;
      } else {
        // ESC and LF were handled above, so any other control byte, CR and TAB included, fails
        // here.
        ASSERT_GE(static_cast<unsigned char>(ch), 0x20) << "a raw control byte reached the terminal";
        ASSERT_LT(static_cast<unsigned char>(ch), 0x7F) << "a byte beyond ASCII reached the terminal";
        // There is no wrapping: past the right edge characters are lost while x still counts up,
        // so a drawing that relied on wrapping would show wrong cells or a wrong cursor.
        if (x < cols) cells[static_cast<size_t>(y)][static_cast<size_t>(x)] = ch;
        ++x;
      }
    }
  }
};

TEST(Screen, TheTerminalShowsTheScreenAndItsCursorAfterEveryStep) {
  // The steps mix printing with direct display, erasing, unprintable bytes and enough lines to
  // scroll, since each may change cells or cursor in its own way.
  const std::vector<Op> ops = {
      print("Quoll\n"), print("name: "), move(6, 1), erase(6, 1), print("ab%d"), move(8, 1),
      show_at(70, 0, "clock"), print("\x01\xA2\n"), print(numbered_lines(26)), move(3, 4), erase(0, 7),
  };
  std::ostringstream out;  // outlives the console, which draws into it as it goes
  Console con;
  con.set_output(&out);
  con.draw_on_terminal(-1);  // no size to be had: 80x25
  FakeTerminal term(80, 25);
  for (size_t i = 0; i < ops.size(); ++i) {
    apply(con, {ops[i]});
    term.feed(out.str());
    // Emptied after each step so that the next feed gets only new output. The fake terminal keeps
    // its cells, so a change that was not drawn shows up as a difference.
    out.str("");
    // A failed ASSERT inside feed does not end this test by itself, and comparing a half-fed
    // terminal would only add noise.
    if (HasFatalFailure()) return;
    for (int y = 0; y < Console::kRows; ++y) {
      // The full row with its blanks, as the terminal's cells are compared at full width.
      std::string want = con.row(y);
      // The screen stores bytes such as 0x01 and 0xA2 unchanged, but the drawing must show each as
      // one '?', which keeps the columns aligned.
      for (char& ch : want)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F) ch = '?';
      EXPECT_EQ(term.cells[static_cast<size_t>(y)], want) << "after step " << i << ", row " << y;
    }
    EXPECT_EQ(term.x, con.cursor_x()) << "after step " << i;
    EXPECT_EQ(term.y, con.cursor_y()) << "after step " << i;
  }
}

TEST(Screen, PrintedTextDoesNotReachTheTerminalAsPlainText) {
  std::ostringstream out;  // outlives the console, which draws into it as it goes
  Console con;
  con.set_output(&out);
  con.draw_on_terminal(-1);
  con.write("abc\n");
  EXPECT_EQ(out.str().find("abc\n"), std::string::npos) << "drawn, not streamed";
  // Without this check, a console that drew nothing at all would pass the one above.
  EXPECT_NE(out.str().find("abc"), std::string::npos);
}

}  // namespace
