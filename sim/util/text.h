// Small text helpers every part of the stand-in and its tools share: hex
// numbers in messages, ASCII case folding, numbers as options and scripts
// write them, and guest text made safe for the host's terminal.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace quoll {

// "0x1c": a number in a message or the trace. Unsigned only, so that a
// negative value is never shown sign-extended.
template <std::unsigned_integral T>
std::string hex(T v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// "0x0000001c": an address in a report, always eight digits.
inline std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Case folding of A to Z only: names (modules, keys) compare without case,
// the same whatever the host's locale.
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lower(c);
  return r;
}

// A number written as decimal digits, or as hexadecimal digits after 0x or
// 0X: the whole text, with no sign and no spaces; nullopt otherwise. A
// number beyond 64 bits reads as the largest value, so that the caller's own
// limit refuses it as too large rather than as no number.
inline std::optional<uint64_t> parse_number(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    // from_chars stops at the first character that is no digit.
    if (end != s.data() + s.size()) return std::nullopt;
    return std::numeric_limits<uint64_t>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One byte of text that may be a guest's, as it is shown on the host: a
// control byte, DEL or a byte past ASCII as \n, \r, \t or \xNN, a backslash
// doubled, anything else itself. No guest can then move the cursor, set
// the terminal's title or start a line of its own in a host message.
inline void append_printable(std::string& out, char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c == '\n') out += "\\n";
  else if (c == '\r') out += "\\r";
  else if (c == '\t') out += "\\t";
  else if (c == '\\') out += "\\\\";
  else if (c < 0x20 || c >= 0x7F) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  } else {
    out += ch;
  }
}

// Guest text (a name from an image or a call, a file name, a message made
// from them) for a host message: see append_printable.
inline std::string printable(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) append_printable(r, c);
  return r;
}

// A stream buffer in front of the host's standard error for the kernel's
// messages: their own line ends pass, every other byte goes through
// append_printable, so that guest text which reached a message unescaped
// still cannot drive the terminal.
class PrintableStreambuf : public std::streambuf {
 public:
  explicit PrintableStreambuf(std::ostream& target) : target_(target) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    if (c == '\n') {
      target_.put('\n');
    } else {
      std::string shown;
      append_printable(shown, c);
      // A backslash of the kernel's own text stays one.
      if (c == '\\') shown = "\\";
      target_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
    }
    return target_ ? ch : traits_type::eof();
  }
  int sync() override { return target_.flush() ? 0 : -1; }

 private:
  std::ostream& target_;
};

}  // namespace quoll
