// A model of the formatting rules of ulib.mod's sprintf, for the
// differential test and the sprintf fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quoll::testing {

// The rules, stated field by field: a directive's text (digits, the
// character, the string), its minus sign, then the width, which both pads
// and cuts, and in which the sign counts.
struct FormatModel {
  FormatModel(const std::vector<uint32_t>& s, const std::vector<std::string>& t) : slots(s), strings(t) {}

  const std::vector<uint32_t>& slots;
  const std::vector<std::string>& strings;  // the text behind each string slot, by slot index
  size_t next = 0;
  // The conversion character of each slot taken, in order.
  std::vector<char> conversions;
  // A field wider than this is not made; too_wide tells that it was asked.
  uint64_t width_limit = ~0ull;
  bool too_wide = false;

  static std::string digits(uint32_t v, uint32_t base) {
    const char* set = "0123456789ABCDEF";
    std::string r;
    do {
      r.insert(r.begin(), set[v % base]);
      v /= base;
    } while (v);
    return r;
  }

  std::string field(std::string text, bool negative, bool left, char pad, uint64_t width) {
    width &= 0xFFFFFFFFu;
    if (width > width_limit) {
      too_wide = true;
      return "";
    }
    std::string out = negative ? "-" : "";
    if (negative && width > 0) --width;
    if (width == 0) return out + text;
    if (text.size() >= width) return out + text.substr(0, width);
    std::string padding(width - text.size(), pad);
    return out + (left ? text + padding : padding + text);
  }

  std::string run(const std::string& fmt) {
    std::string out;
    size_t i = 0;
    while (i < fmt.size()) {
      char c = fmt[i++];
      if (c != '%') {
        out += c;
        continue;
      }
      if (i < fmt.size() && fmt[i] == '%') {
        out += '%';
        ++i;
        continue;
      }
      bool left = false;
      char pad = ' ';
      uint64_t width = 0;
      if (i < fmt.size() && fmt[i] == '-') left = true, ++i;
      if (i < fmt.size() && fmt[i] == '0') pad = '0';
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = (width * 10 + static_cast<uint64_t>(fmt[i++] - '0')) & 0xFFFFFFFFu;
      if (i == fmt.size()) break;
      char conv = fmt[i++];
      size_t slot_index = next++;
      conversions.push_back(conv);
      uint32_t v = slots[slot_index];
      switch (conv) {
        case 'd': {
          bool neg = static_cast<int32_t>(v) < 0;
          out += field(digits(neg ? 0u - v : v, 10), neg, left, pad, width);
          break;
        }
        case 'u': out += field(digits(v, 10), false, left, pad, width); break;
        case 'x': case 'X': out += field(digits(v, 16), false, left, pad, width); break;
        case 'o': out += field(digits(v, 8), false, left, pad, width); break;
        case 'b': out += field(digits(v, 2), false, left, pad, width); break;
        case 'c': out += field((v & 0xFF) ? std::string(1, static_cast<char>(v)) : "", false, left, pad, width); break;
        case 's': out += field(strings[slot_index], false, left, pad, width); break;
        default: out += field(std::string(1, conv), false, left, pad, width); break;
      }
    }
    return out;
  }
};

}  // namespace quoll::testing
