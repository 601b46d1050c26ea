// Keys for the keyboard calls: the codes the kernel hands out, the key-script
// format that tests and `quoll-run --keys` use, and the decoder that turns a
// host terminal's bytes and escape sequences into those codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quoll {

// Codes of the editing keys. They follow the six-key block of a PC keyboard
// (Home, PageUp / Delete, End, PageDown) and then the four arrows; Insert has
// no code in that range, so the kernel hands out nothing for it.
namespace keycode {
constexpr uint32_t kBackspace = 8;
constexpr uint32_t kTab = 9;
constexpr uint32_t kEnter = 13;
constexpr uint32_t kEsc = 27;
constexpr uint32_t kHome = 0xA1;
constexpr uint32_t kPageUp = 0xA2;
constexpr uint32_t kDelete = 0xA3;
constexpr uint32_t kEnd = 0xA4;
constexpr uint32_t kPageDown = 0xA5;
constexpr uint32_t kLeft = 0xA6;
constexpr uint32_t kRight = 0xA7;
constexpr uint32_t kUp = 0xA8;
constexpr uint32_t kDown = 0xA9;
}  // namespace keycode

// The control-key state that getch_ex stores: which modifiers were held.
namespace keystate {
constexpr uint32_t kShift = 1;
constexpr uint32_t kCtrl = 2;
constexpr uint32_t kAlt = 4;
}  // namespace keystate

struct Key {
  uint32_t code = 0;
  uint32_t state = 0;  // keystate bits
  bool operator==(const Key&) const = default;
};

// Key script: a text whose characters are typed one key each.
//
//   - Any character but `{` and a line break is the key of that byte.
//   - A line break (LF, or CR LF) is the Enter key (13), so a file of lines
//     types each line and ends it; a lone CR is ignored.
//   - `{Name}` is a named key: Enter, Esc (or Escape), Tab, Backspace, Home,
//     End, Left, Right, Up, Down, Delete (or Del), PageUp, PageDown, Space,
//     LF (code 10); key_names() lists them.
//   - `{{` types the brace itself.
//   - `{0xA2}` or `{162}` is the raw code given (any 32-bit value).
//   - A name or code may carry modifiers for getch_ex's state, `{Ctrl+a}`,
//     `{Shift+Tab}`, `{Alt+x}`, and a repeat count, `{Left*3}`.
//   - `{# text}` is a comment and types nothing.
// Names are matched without regard to case. On an error `error` tells the
// line and what is wrong, and the result is empty.
std::vector<Key> parse_key_script(std::string_view text, std::string* error);
// Every name `{Name}` takes, spelled as the help texts show them.
std::vector<std::string_view> key_names();

// Turns the bytes a terminal in raw mode sends into keys. Enter (CR) is 13,
// DEL and BS are Backspace (8), other control bytes are Ctrl+letter, the
// escape sequences of the editing keys (CSI and SS3 forms, with xterm's
// modifier parameter) are the codes above; a lone ESC is Esc, ESC and a
// printable byte is Alt+byte. Bytes of 0x80 and above (text beyond ASCII,
// which Quoll does not know) and unknown sequences are dropped: those values
// would otherwise pass for the editing keys.
class TerminalDecoder {
 public:
  // Decodes `bytes`; a sequence cut at the end waits for the next bytes.
  void feed(std::string_view bytes, std::vector<Key>& out);
  // The input has paused: a waiting lone ESC is the Esc key, any other cut
  // sequence is dropped.
  void flush(std::vector<Key>& out);
  bool pending() const { return !buf_.empty(); }

 private:
  // Decodes one key from the front of buf_; returns the bytes it used, or 0
  // when the sequence there is not complete yet.
  size_t decode_one(std::vector<Key>& out);
  std::string buf_;
};

}  // namespace quoll
