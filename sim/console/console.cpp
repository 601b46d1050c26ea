/*
 * Keeps a program's text screen as one flat array of cells plus a cursor, and carries it to the
 * host. Output enters through write, which puts each byte into the cells and then either repaints
 * the terminal or passes the bytes unchanged to the output stream. draw compares the cells with
 * shown_, its record of what the terminal already displays, and sends the cells that differ.
 * connect_host chooses the key source and whether to draw at all; end_drawing leaves the host's
 * cursor below the program's output.
 */
#include "console/console.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "console/terminal.h"

namespace quoll {

namespace {

// Control bytes and bytes above 0x7E become '?', since sent raw they could move the terminal's
// cursor and make shown_ wrong.
char drawable(uint8_t c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }

// Terminal positions count from 1, so callers add 1 to their zero-based rows and columns.
std::string move_to(int term_row, int term_col) {
  return "\x1b[" + std::to_string(term_row) + ";" + std::to_string(term_col) + "H";
}

}  // namespace

Console::Console() { clear_screen(); }

Console::~Console() { end_drawing(); }

void Console::clear_screen() {
  cells_.fill(' ');
  cx_ = cy_ = 0;
  draw();
}

void Console::next_row() {
  cx_ = 0;
  if (cy_ + 1 < kRows) {
    ++cy_;
    return;
  }
  // On the last row cy_ stays put and the contents move up one row, losing the top one.
  std::copy(cells_.begin() + kColumns, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kColumns, cells_.end(), ' ');
}

void Console::put(uint8_t c) {
  switch (c) {
    case '\n': next_row(); return;
    case '\r': cx_ = 0; return;
    case '\b': if (cx_ > 0) --cx_; return;
    case '\t':
      // Goes to the next multiple of 8 (column 5 to 8, column 8 to 16) and leaves the cells it
      // passes unchanged.
      cx_ = (cx_ / 8 + 1) * 8;
      if (cx_ >= kColumns) next_row();
      return;
    default:
      at(cx_, cy_) = c;
      // Wraps as soon as the last column is filled, so cx_ stays a valid index; a newline right
      // after a full row therefore leaves an empty row.
      if (++cx_ == kColumns) next_row();
  }
}

void Console::write(std::string_view text) {
  if (capture_) captured_.append(text);
  for (char c : text) put(static_cast<uint8_t>(c));
  if (terminal_) draw();
  else if (out_) {
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    // Line by line, like a terminal, so that a reader of a pipe sees what a
    // program printed before it went on computing.
    if (text.find('\n') != std::string_view::npos) out_->flush();
  }
}

void Console::write_data(std::string_view bytes) {
  // With a data stream set, the bytes reach neither the cells nor the capture.
  if (!data_out_) return write(bytes);
  data_out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Console::flush() {
  if (terminal_) draw();
  if (out_) out_->flush();
  if (data_out_) data_out_->flush();
}

bool Console::set_cursor(int x, int y) {
  if (x < 0 || x >= kColumns || y < 0 || y >= kRows) return false;
  cx_ = x;
  cy_ = y;
  draw();
  return true;
}

// Stores bytes without interpreting them: a newline fills a cell, long text runs into the next row
// and is cut at the last cell, and neither scrolling nor cursor movement happens.
bool Console::show_at(int x, int y, std::string_view text) {
  if (x < 0 || x >= kColumns || y < 0 || y >= kRows) return false;
  size_t i = static_cast<size_t>(y * kColumns + x);
  for (char c : text) {
    if (i >= cells_.size()) break;
    cells_[i++] = static_cast<uint8_t>(c);
  }
  draw();
  return true;
}

bool Console::erase_line(int x, int y) {
  if (x < 0 || x >= kColumns || y < 0 || y >= kRows) return false;
  for (int i = x; i < kColumns; ++i) at(i, y) = ' ';
  draw();
  return true;
}

uint8_t Console::cell(int x, int y) const {
  if (x < 0 || x >= kColumns || y < 0 || y >= kRows) return 0;
  return cells_[static_cast<size_t>(y * kColumns + x)];
}

std::string Console::row(int y) const {
  if (y < 0 || y >= kRows) return {};
  auto b = cells_.begin() + y * kColumns;
  return std::string(b, b + kColumns);
}

std::string Console::row_text(int y) const {
  std::string r = row(y);
  // For a blank row find_last_not_of gives npos, which plus 1 wraps to 0, so the whole row is
  // erased.
  r.erase(r.find_last_not_of(' ') + 1);
  return r;
}

// ------------------------------------------------------------- host side

std::string Console::connect_host(const std::string& keys_file, int out_fd) {
  bool in_tty = isatty(STDIN_FILENO), out_tty = isatty(out_fd);
  // A key script wins over a terminal on standard input. A returned text is an error, and drawing
  // has not been switched on then.
  if (!keys_file.empty()) {
    std::ifstream in(keys_file, std::ios::binary);
    if (!in) return "cannot read the key script " + keys_file;
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    std::vector<Key> keys = parse_key_script(text.str(), &why);
    if (!why.empty()) return "key script " + keys_file + ", " + why;
    keyboard_.use_script(std::move(keys));
  } else if (in_tty) {
    keyboard_.use_terminal(STDIN_FILENO);
  } else {
    input_fd_ = STDIN_FILENO;
  }
  if (out_tty && out_) draw_on_terminal(out_fd);
  return {};
}

void Console::draw_on_terminal(int fd) {
  terminal_ = true;
  term_fd_ = fd;
  drawn_ = false;
}

void Console::draw() {
  if (!terminal_ || !out_) return;
  int cols = kColumns, rows = kRows;
  if (auto sz = terminal_size(term_fd_)) std::tie(cols, rows) = *sz;
  int view_cols = std::min(cols, kColumns), view_rows = std::min(rows, kRows);
  // A terminal of fewer rows shows the part of the screen that holds the cursor.
  int top = cy_ >= view_rows ? cy_ - view_rows + 1 : 0;
  std::string o;
  if (!drawn_) {
    // Moves what the terminal showed into its scrollback rather than erasing it.
    o.append(static_cast<size_t>(rows), '\n');
    drawn_ = true;
    // No view is -1 columns wide, so this forces the clearing step below.
    shown_cols_ = -1;
  }
  // A new size or top row puts cells at other terminal positions, so the terminal is erased and
  // shown_ set to blanks to match.
  if (view_cols != shown_cols_ || view_rows != shown_rows_ || top != shown_top_) {
    o += "\x1b[H\x1b[2J";
    for (auto& s : shown_) s = ' ';
    shown_cols_ = view_cols;
    shown_rows_ = view_rows;
    shown_top_ = top;
  }
  for (int y = top; y < top + view_rows; ++y) {
    for (int x = 0; x < view_cols;) {
      size_t i = static_cast<size_t>(y * kColumns + x);
      if (shown_[i] == cells_[i]) {
        ++x;
        continue;
      }
      o += move_to(y - top + 1, x + 1);
      // Neighbouring changed cells share one cursor move, because the terminal advances by itself
      // after each character.
      while (x < view_cols && shown_[static_cast<size_t>(y * kColumns + x)] != cells_[static_cast<size_t>(y * kColumns + x)]) {
        size_t k = static_cast<size_t>(y * kColumns + x);
        o += drawable(cells_[k]);
        shown_[k] = cells_[k];
        ++x;
      }
    }
  }
  o += move_to(cy_ - top + 1, std::min(cx_, view_cols - 1) + 1);
  out_->write(o.data(), static_cast<std::streamsize>(o.size()));
  out_->flush();
}

void Console::end_drawing() {
  if (!terminal_ || !drawn_ || !out_) return;
  draw();
  // The host's prompt comes back on the first row below both what the
  // program showed and its cursor.
  int below = cx_ == 0 ? cy_ : cy_ + 1;
  for (int y = kRows - 1; y >= 0; --y)
    if (!row_text(y).empty()) {
      below = std::max(below, y + 1);
      break;
    }
  int view_rows = shown_rows_ > 0 ? shown_rows_ : kRows;
  int on_term = below - shown_top_;
  // With 25 visible rows, on_term 24 moves to row 25; on_term 25 has no row left, so the newline
  // on the last row scrolls one free.
  std::string o = on_term < view_rows ? move_to(on_term + 1, 1) : move_to(view_rows, 1) + "\n";
  out_->write(o.data(), static_cast<std::streamsize>(o.size()));
  out_->flush();
}

}  // namespace quoll
