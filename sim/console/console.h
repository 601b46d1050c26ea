// The console of the stand-in kernel: an 80x25 text screen with a cursor,
// and the keyboard.
//
// Printed text (call 1) goes on the screen at the cursor:
//   - a character is stored in the cursor's cell and the cursor moves right;
//     after column 79 it goes to column 0 of the next row at once;
//   - LF moves to column 0 of the next row, CR to column 0 of this row,
//     BS one column left (nothing is erased; not past column 0), TAB to the
//     next multiple of 8 (leaving the cells as they are);
//   - below row 24 the screen scrolls up one row and row 24 starts blank;
//   - any other byte, control bytes and bytes of 0x80 and above included, is
//     stored as it is.
// Direct display (call 38) stores bytes from a cell on, row after row,
// without moving the cursor and without scrolling; del_line (call 42) blanks
// a row from a column to its end.
//
// The host sees the screen in one of two ways. Plain (the default, and for
// anything that is not a terminal): printed text is written to the output
// stream exactly as printed, and cursor moves, direct display and erased
// rows leave no trace there. Terminal: the screen is drawn on the terminal
// (from its top-left corner, each change as it happens, with the cursor
// where the program's cursor is), so an editor looks there as it does on
// Quoll. Cells holding anything but printable ASCII are drawn as '?'.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "console/keyboard.h"

namespace quoll {

class Console {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;

  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Where printed text goes; null keeps it on the screen (and the capture) only.
  void set_output(std::ostream* os) { out_ = os; }
  // Where the program's writes to kernel handle 1 go, when not to the
  // screen: a program used as a filter keeps its data apart from the
  // console text (quoll-run --filter). Null (the default) prints them.
  void set_data_output(std::ostream* os) { data_out_ = os; }
  // A write to kernel handle 1.
  void write_data(std::string_view bytes);
  // Keeps a copy of everything printed (tests).
  void set_capture(bool on) { capture_ = on; }
  // Prints at the cursor (call 1).
  void write(std::string_view text);
  const std::string& captured() const { return captured_; }
  void clear_capture() { captured_.clear(); }
  void flush();

  // The screen. Columns 0-79, rows 0-24; a position outside is refused.
  int cursor_x() const { return cx_; }
  int cursor_y() const { return cy_; }
  bool set_cursor(int x, int y);
  bool show_at(int x, int y, std::string_view text);
  bool erase_line(int x, int y);
  void clear_screen();
  uint8_t cell(int x, int y) const;
  // Row `y` as its 80 characters, or without the blanks at its end.
  std::string row(int y) const;
  std::string row_text(int y) const;

  Keyboard& keyboard() { return keyboard_; }

  // The host side of an interactive run: keys from `keys_file` (key-script
  // format) when one is given, else from standard input when that is a
  // terminal; the screen drawn through the output stream when standard
  // output is a terminal. Returns an error text, empty when all is well.
  // `out_fd` is the descriptor the output stream writes to.
  std::string connect_host(const std::string& keys_file, int out_fd = 1);
  // Draws the screen through the output stream from now on; `fd` is the
  // terminal's descriptor, for its size.
  void draw_on_terminal(int fd);
  // Standard input as a byte stream: when connect_host finds standard input
  // is not a terminal and no key script is given, reading kernel handle 0
  // reads it (the keyboard then has no keys). -1 when there is none.
  int input_stream() const { return input_fd_; }
  void set_input_stream(int fd) { input_fd_ = fd; }

 private:
  uint8_t& at(int x, int y) { return cells_[static_cast<size_t>(y * kColumns + x)]; }
  void put(uint8_t c);
  void next_row();
  // Terminal: brings the terminal up to date with the screen.
  void draw();
  void end_drawing();

  std::ostream* out_ = nullptr;
  std::ostream* data_out_ = nullptr;
  bool capture_ = false;
  std::string captured_;
  std::array<uint8_t, kColumns * kRows> cells_{};
  int cx_ = 0, cy_ = 0;
  Keyboard keyboard_;
  int input_fd_ = -1;

  // Terminal drawing.
  bool terminal_ = false;
  int term_fd_ = -1;
  bool drawn_ = false;                       // the terminal was cleared for the screen
  std::array<uint8_t, kColumns * kRows> shown_{};   // what the terminal shows
  int shown_top_ = 0;                        // screen row at the terminal's top row
  int shown_cols_ = 0, shown_rows_ = 0;
};

}  // namespace quoll
