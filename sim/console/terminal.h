// The host terminal: raw mode for reading keys, with the terminal's own mode
// always put back, and its size for drawing the screen.
#pragma once

#include <optional>
#include <utility>

namespace quoll {

// While an object lives, the terminal on `fd` sends every key at once and
// echoes nothing: no line editing, no echo, CR not turned into LF, no
// flow-control keys, Ctrl+Z a key like any other. Ctrl+C and Ctrl+\ still
// end the program, and the mode is put back before they do; it is also put
// back at normal exit and on the fatal signals (the handlers are installed
// by the first object and the mode they restore is the one saved last).
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
};

// Columns and rows of the terminal on `fd`, if it is one.
std::optional<std::pair<int, int>> terminal_size(int fd);

}  // namespace quoll
