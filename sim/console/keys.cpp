/*
 * Turns two kinds of input into keys: key scripts, parsed whole in one call, and terminal bytes,
 * decoded as they arrive. For a script, parse_key_script walks the text and hands what stands
 * between braces to parse_token, which strips the repeat count and the modifiers before it looks
 * for a code. For a terminal, feed collects bytes in buf_ and decode_one takes keys off its front;
 * what is left waits for more bytes or for flush.
 */
#include "console/keys.h"

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace quoll {

namespace {

struct NamedKey {
  std::string_view name;  // as the documentation spells it; matched without regard to case
  uint32_t code;
};

constexpr NamedKey kNames[] = {
    {"Enter", keycode::kEnter},     {"Esc", keycode::kEsc},       {"Escape", keycode::kEsc},
    {"Tab", keycode::kTab},         {"Backspace", keycode::kBackspace},
    {"Home", keycode::kHome},       {"End", keycode::kEnd},       {"Left", keycode::kLeft},
    {"Right", keycode::kRight},     {"Up", keycode::kUp},         {"Down", keycode::kDown},
    {"Delete", keycode::kDelete},   {"Del", keycode::kDelete},    {"PageUp", keycode::kPageUp},
    {"PageDown", keycode::kPageDown}, {"Space", 32},              {"LF", 10},
};

// `n` must be in lower case already: only the table's side is folded here.
std::optional<uint32_t> named_code(const std::string& n) {
  for (const auto& e : kNames)
    if (n == lower(e.name)) return e.code;
  return std::nullopt;
}

// A key code or a repeat count: a number of at most 32 bits.
std::optional<uint32_t> number(std::string_view s) {
  auto v = parse_number(s);
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// One `{...}` token without its braces.
bool parse_token(std::string_view tok, std::vector<Key>& out, std::string& why) {
  if (!tok.empty() && tok[0] == '#') return true;
  size_t repeat = 1;
  // The last '*' starts the count, and one in first place is the key itself: `{*}` types a star,
  // `{**3}` three.
  if (size_t star = tok.rfind('*'); star != std::string_view::npos && star > 0) {
    auto n = number(tok.substr(star + 1));
    if (!n || *n > 10000) {
      why = "the repeat count after '*' must be a number up to 10000";
      return false;
    }
    repeat = *n;
    tok = tok.substr(0, star);
  }
  uint32_t state = 0;
  for (;;) {
    size_t plus = tok.find('+');
    // A '+' at the very end is a key, not a separator: `{Ctrl++}` strips `Ctrl+` and stops at the
    // remaining `+`.
    if (plus == std::string_view::npos || plus + 1 == tok.size()) break;
    std::string m = lower(tok.substr(0, plus));
    if (m == "ctrl") state |= keystate::kCtrl;
    else if (m == "shift") state |= keystate::kShift;
    else if (m == "alt") state |= keystate::kAlt;
    else {
      why = "unknown modifier '" + std::string(tok.substr(0, plus)) + "' (Ctrl, Shift, Alt)";
      return false;
    }
    tok = tok.substr(plus + 1);
  }
  std::optional<uint32_t> code;
  // A single character stands for itself before numbers are tried: `{5}` is the digit key, code
  // 53, while `{162}` is code 162.
  if (tok.size() == 1) code = static_cast<unsigned char>(tok[0]);
  else if (auto n = number(tok)) code = n;
  else code = named_code(lower(tok));
  if (!code) {
    why = "unknown key name '" + std::string(tok) + "'";
    return false;
  }
  // Ctrl with a letter is the control byte a keyboard sends for it.
  if ((state & keystate::kCtrl) && tok.size() == 1 && lower(tok[0]) >= 'a' && lower(tok[0]) <= 'z')
    code = static_cast<uint32_t>(lower(tok[0]) - 'a' + 1);
  // The Ctrl bit stays in the state beside the control byte: `{Ctrl+c*2}` pushes code 3 with kCtrl
  // twice, the same key decode_one makes of byte 3.
  for (size_t i = 0; i < repeat; ++i) out.push_back({*code, state});
  return true;
}

}  // namespace

std::vector<std::string_view> key_names() {
  std::vector<std::string_view> r;
  for (const auto& e : kNames) r.push_back(e.name);
  return r;
}

std::vector<Key> parse_key_script(std::string_view text, std::string* error) {
  std::vector<Key> out;
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out.push_back({keycode::kEnter, 0});
      ++line;
      continue;
    }
    if (c == '\r') continue;
    if (c != '{') {
      out.push_back({c, 0});
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out.push_back({'{', 0});
      ++i;
      continue;
    }
    size_t close = text.find('}', i + 1);
    size_t nl = text.find('\n', i + 1);
    std::string why;
    if (close == std::string_view::npos || (nl != std::string_view::npos && nl < close))
      why = "'{' without its '}' on the same line";
    else if (close == i + 1)
      why = "an empty '{}'";
    else if (parse_token(text.substr(i + 1, close - i - 1), out, why))
      why.clear();
    if (!why.empty()) {
      if (error) *error = "line " + std::to_string(line) + ": " + why;
      return {};
    }
    i = close;
  }
  // An empty script also gives an empty result, so the cleared text is what tells success from
  // failure; Keyboard::add_script relies on that.
  if (error) error->clear();
  return out;
}

// ------------------------------------------------------------ terminal keys

namespace {

// xterm's modifier parameter is 1 + (shift 1, alt 2, ctrl 4).
uint32_t xterm_state(int param) {
  // Parameters 0 and 1 mean no modifier; 6 leaves 5 below, which is shift and ctrl.
  if (param < 2) return 0;
  int m = param - 1;
  uint32_t s = 0;
  if (m & 1) s |= keystate::kShift;
  if (m & 2) s |= keystate::kAlt;
  if (m & 4) s |= keystate::kCtrl;
  return s;
}

std::optional<uint32_t> final_key(char f) {
  using namespace keycode;
  switch (f) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    default: return std::nullopt;
  }
}

std::optional<uint32_t> tilde_key(int n) {
  using namespace keycode;
  switch (n) {
    case 1: case 7: return kHome;
    case 3: return kDelete;
    case 4: case 8: return kEnd;
    case 5: return kPageUp;
    case 6: return kPageDown;
    default: return std::nullopt;  // Insert (2) and the function keys
  }
}

constexpr size_t kLongestSequence = 16;

}  // namespace

void TerminalDecoder::feed(std::string_view bytes, std::vector<Key>& out) {
  buf_.append(bytes);
  while (!buf_.empty()) {
    size_t used = decode_one(out);
    if (used == 0) break;
    buf_.erase(0, used);
  }
}

void TerminalDecoder::flush(std::vector<Key>& out) {
  // An exact match: a waiting `ESC [` is more than a lone ESC and yields no key.
  if (buf_ == "\x1b") out.push_back({keycode::kEsc, 0});
  buf_.clear();
}

size_t TerminalDecoder::decode_one(std::vector<Key>& out) {
  unsigned char c = static_cast<unsigned char>(buf_[0]);
  if (c != 0x1B) {
    if (c == 0x7F || c == 8) out.push_back({keycode::kBackspace, 0});
    else if (c == 9 || c == 13 || c == 10) out.push_back({c, 0});
    else if (c < 0x20) out.push_back({c, keystate::kCtrl});
    else if (c < 0x80) out.push_back({c, 0});
    // Bytes of 0x80 and above get here with no key pushed, but still count as used.
    return 1;
  }
  // An ESC alone may be the key or the start of a sequence; the next byte or a pause decides.
  if (buf_.size() < 2) return 0;
  unsigned char k = static_cast<unsigned char>(buf_[1]);
  if (k == '[' || k == 'O') {
    // ESC [ params final, or ESC O final.
    size_t i = 2;
    // Starts with one 0 so that params[0] exists even for `ESC [ A`. `ESC [ 1 ; 5 C` gives {1, 5}:
    // Right, with 5 - 1 = 4 as ctrl.
    std::vector<int> params{0};
    for (; i < buf_.size(); ++i) {
      char d = buf_[i];
      // Parameter and intermediate bytes run up to a final byte of 0x40-0x7E.
      if (d >= '0' && d <= '9') params.back() = std::min(params.back() * 10 + (d - '0'), 100000);
      else if (d == ';') params.push_back(0);
      else if (d < 0x20 || d > 0x3F) break;
    }
    if (i >= buf_.size()) {
      if (buf_.size() > kLongestSequence) return buf_.size();  // no terminal sends this: drop it
      return 0;
    }
    char f = buf_[i];
    uint32_t state = params.size() > 1 ? xterm_state(params[1]) : 0;
    std::optional<uint32_t> code = f == '~' && k == '[' ? tilde_key(params[0]) : final_key(f);
    if (code) out.push_back({*code, state});
    // A sequence with an unknown final byte is used up too, so its bytes are not typed as text.
    return i + 1;
  }
  if (k == 0x1B) {
    // Only the first ESC is used up: the second may begin a sequence of its own.
    out.push_back({keycode::kEsc, 0});
    return 1;
  }
  if (k >= 0x20 && k < 0x7F) {
    out.push_back({k, keystate::kAlt});
    return 2;
  }
  // ESC before a control byte or one beyond ASCII is the Esc key; the other byte is decoded next,
  // so ESC CR gives Esc and then Enter.
  out.push_back({keycode::kEsc, 0});
  return 1;
}

}  // namespace quoll
