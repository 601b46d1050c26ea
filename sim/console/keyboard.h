// Where the keyboard calls get their keys: a key script (tests, `quoll-run
// --keys`), the host terminal in raw mode, or nothing at all.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/keys.h"
#include "console/terminal.h"

namespace quoll {

class Keyboard {
 public:
  enum class Source { None, Script, Terminal };

  Keyboard();
  ~Keyboard();

  // Keys come from a script: these keys, then no more.
  void use_script(std::vector<Key> keys);
  // Appends keys in the key-script format; false (and `error`) on a bad script.
  bool add_script(std::string_view script, std::string* error = nullptr);
  void push(Key k) { queue_.push_back(k); }
  // Keys come from the terminal on `fd`, put in raw mode at the first read.
  void use_terminal(int fd);

  Source source() const { return source_; }
  // A key if one is there now; never waits.
  std::optional<Key> take();
  bool ready();
  // No key can come any more: the script is used up, there is no source, or
  // the terminal's input has ended.
  bool exhausted() const;
  // Terminal: waits up to `timeout_ms` of host time for input to arrive
  // (returns at once when some does). Other sources: returns at once.
  void wait_for_input(int timeout_ms);
  size_t queued() const { return queue_.size(); }
  // Answers of "no key" in a row to a program that polls (kbhit).
  uint32_t empty_polls = 0;

 private:
  // Reads what the terminal has sent, waiting at most `timeout_ms`.
  void pump(int timeout_ms);

  Source source_ = Source::None;
  std::deque<Key> queue_;
  int fd_ = -1;
  bool input_ended_ = false;
  TerminalDecoder decoder_;
  std::unique_ptr<RawMode> raw_;
};

}  // namespace quoll
