// Small text helpers every part of the stand-in and its tools share: hex
// numbers in messages, ASCII case folding, and numbers as options and
// scripts write them.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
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

}  // namespace quoll
