// Key scripts and the decoder of a terminal's key bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/keys.h"

using quoll::Key;
namespace kc = quoll::keycode;
namespace ks = quoll::keystate;

namespace {

// Runs tables of inputs through the key script parser and the terminal decoder and compares the
// keys that come out with a wanted list. Both sides are rendered to text first, so a failed
// comparison prints readable keys. A script is parsed in one call that also reports an error
// string. The decoder keeps state between feeds, so each case gets a new one, which appends to a
// key list the test owns and must hold nothing back at the end.
std::string show(const std::vector<Key>& keys) {
  std::ostringstream os;
  // std::hex stays set on the stream, so code and state both print in hex: Left with Ctrl and Alt
  // starts with {a6/.
  for (const Key& k : keys) os << "{" << std::hex << k.code << "/" << k.state << "}";
  return os.str();
}

std::vector<Key> plain(std::string_view s) {
  std::vector<Key> r;
  // The unsigned loop variable keeps bytes from 0x80 up positive, so 0xA9 becomes code 0xA9 and
  // not a sign-extended value.
  for (unsigned char c : s) r.push_back({c, 0});
  return r;
}

std::vector<Key> cat(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ScriptCase {
  std::string script;
  std::vector<Key> want;
};

TEST(KeyScript, TypesCharactersNamedKeysAndRawCodes) {
  // LF types Enter and CR types nothing, so CRLF gives one Enter. A doubled '{' types one brace
  // and a '}' outside braces types itself, hence two keys from "{{}". Ctrl turns a letter of
  // either case into its control code, Z into 26, but leaves the code of Left alone.
  const ScriptCase cases[] = {
      {"abc", plain("abc")},
      {"", {}},
      {"ab\ncd\r\n", cat(cat(plain("ab"), {{kc::kEnter, 0}}), cat(plain("cd"), {{kc::kEnter, 0}}))},
      {"a\rb", plain("ab")},
      {"{Enter}{Esc}{Tab}{Backspace}", {{13, 0}, {27, 0}, {9, 0}, {8, 0}}},
      {"{Home}{End}{Left}{Right}{Up}{Down}{Delete}{PageUp}{PageDown}",
       {{0xA1, 0}, {0xA4, 0}, {0xA6, 0}, {0xA7, 0}, {0xA8, 0}, {0xA9, 0}, {0xA3, 0}, {0xA2, 0}, {0xA5, 0}}},
      {"{enter}{ESCAPE}{del}{Space}{LF}", {{13, 0}, {27, 0}, {0xA3, 0}, {32, 0}, {10, 0}}},
      {"{0xA2}{162}{0x100}{0x0}{4294967295}", {{0xA2, 0}, {0xA2, 0}, {0x100, 0}, {0, 0}, {0xFFFFFFFF, 0}}},
      {"{{}", {{'{', 0}, {'}', 0}}},
      {"}{x}", {{'}', 0}, {'x', 0}}},
      {"{Left*3}a{x*2}", {{0xA6, 0}, {0xA6, 0}, {0xA6, 0}, {'a', 0}, {'x', 0}, {'x', 0}}},
      {"{Ctrl+a}{Ctrl+Z}{Shift+Tab}{Alt+x}{Ctrl+Alt+Left}",
       {{1, ks::kCtrl}, {26, ks::kCtrl}, {9, ks::kShift}, {'x', ks::kAlt}, {0xA6, ks::kCtrl | ks::kAlt}}},
      {"{# a comment}ab", plain("ab")},
      {"{+}{*}", {{'+', 0}, {'*', 0}}},
      {"\xA9", {{0xA9, 0}}},
  };
  for (const auto& c : cases) {
    // Starts non-empty to prove that a successful parse clears the string.
    std::string err = "unset";
    auto got = quoll::parse_key_script(c.script, &err);
    EXPECT_EQ(err, "") << "script " << c.script;
    EXPECT_EQ(show(got), show(c.want)) << "script " << c.script;
  }
}

TEST(KeyScript, RefusesBadScriptsNamingTheLine) {
  const struct {
    std::string script;
    std::string error_has;
  } cases[] = {
      {"{Foo}", "line 1: unknown key name 'Foo'"},
      {"ab\n{Left", "line 2: '{' without its '}'"},
      {"{Left\n}", "line 1: '{' without its '}'"},
      {"{}", "line 1: an empty '{}'"},
      {"a\nb\n{Hyper+x}", "line 3: unknown modifier 'Hyper'"},
      {"{Left*}", "repeat count"},
      {"{Left*99999}", "repeat count"},
      {"{0x1FFFFFFFF}", "unknown key name"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = quoll::parse_key_script(c.script, &err);
    EXPECT_NE(err.find(c.error_has), std::string::npos) << "script " << c.script << " gave error '" << err << "'";
    // Keys read before the error are dropped too: "ab\n{Left" returns nothing, not a and b.
    EXPECT_TRUE(got.empty()) << "script " << c.script;
  }
}

struct DecodeCase {
  std::string bytes;
  std::vector<Key> want;
};

TEST(TerminalDecoder, MapsBytesAndEditingKeySequences) {
  // In sequences with a modifier, the number after the semicolon is one more than a bit mask of
  // Shift 1, Alt 2 and Ctrl 4, so 5 means Ctrl. Sequences without a key here must be swallowed
  // whole, or their tails would show up as typed characters.
  const DecodeCase cases[] = {
      {"aZ~", plain("aZ~")},
      {"\r", {{13, 0}}},
      {"\n", {{10, 0}}},
      {"\t", {{9, 0}}},
      {"\x7f", {{8, 0}}},
      {"\x08", {{8, 0}}},
      {"\x01\x1a", {{1, ks::kCtrl}, {26, ks::kCtrl}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{0xA8, 0}, {0xA9, 0}, {0xA7, 0}, {0xA6, 0}}},
      {"\x1bOA\x1bOD\x1bOH\x1bOF", {{0xA8, 0}, {0xA6, 0}, {0xA1, 0}, {0xA4, 0}}},
      {"\x1b[H\x1b[F", {{0xA1, 0}, {0xA4, 0}}},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~", {{0xA1, 0}, {0xA1, 0}, {0xA4, 0}, {0xA4, 0}}},
      {"\x1b[3~\x1b[5~\x1b[6~", {{0xA3, 0}, {0xA2, 0}, {0xA5, 0}}},
      {"\x1b[1;5D\x1b[1;2C\x1b[3;3~", {{0xA6, ks::kCtrl}, {0xA7, ks::kShift}, {0xA3, ks::kAlt}}},
      {"\x1b[2~", {}},                 // Insert
      {"\x1b[15~\x1bOP", {}},          // function keys
      {"\x1b[?1;2c", {}},              // a terminal's report
      {"\x1b" "x", {{'x', ks::kAlt}}},
      {"\x1b\x1b[A", {{27, 0}, {0xA8, 0}}},
      {"\xc3\xa9" "a\xa9", plain("a")},  // beyond ASCII: dropped, never an editing key
  };
  for (const auto& c : cases) {
    quoll::TerminalDecoder d;
    std::vector<Key> got;
    d.feed(c.bytes, got);
    EXPECT_FALSE(d.pending()) << "bytes " << testing::PrintToString(c.bytes);
    EXPECT_EQ(show(got), show(c.want)) << "bytes " << testing::PrintToString(c.bytes);
  }
}

TEST(TerminalDecoder, ASequenceCutBetweenReadsWaitsForItsRest) {
  // Each string is one read, and only the flush tells a lone Esc from the start of a sequence.
  const struct {
    std::vector<std::string> reads;
    bool flush_at_end;
    std::vector<Key> want;
  } cases[] = {
      {{"\x1b", "[A"}, false, {{0xA8, 0}}},
      {{"\x1b[", "3", "~b"}, false, {{0xA3, 0}, {'b', 0}}},
      {{"a\x1b"}, true, {{'a', 0}, {27, 0}}},           // a lone Esc, once the input pauses
      {{"\x1b[1;"}, true, {}},                          // a cut sequence is dropped
  };
  for (const auto& c : cases) {
    quoll::TerminalDecoder d;
    std::vector<Key> got;
    // One decoder takes all the reads, so an unfinished sequence has to survive from one feed to
    // the next.
    for (const auto& r : c.reads) d.feed(r, got);
    if (c.flush_at_end) d.flush(got);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(show(got), show(c.want)) << "reads " << testing::PrintToString(c.reads);
  }
}

}  // namespace
