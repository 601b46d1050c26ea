// Wildcard matching and the file-name helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;

namespace {

TEST(Wildcard, Matches) {
  struct Case { const char* pattern; const char* name; uint32_t want; };
  const Case cases[] = {
      {"a?c", "abc", 1}, {"a?c", "ABC", 1}, {"a?c", "ac", 0}, {"a?c", "abd", 0},
      {"*.TXT", "readme.txt", 1},
      {"*.TXT", "readme.txt.bak", 1},  // the pattern is used up after .txt
      {"*.txt", "readme.doc", 0},
      {"ab", "abc", 1}, {"abc", "ab", 0}, {"", "anything", 1}, {"", "", 1},
      {"*", "x", 1}, {"*", "", 0},     // '*' needs a character where it is reached
      {"a*", "ab", 1}, {"a*", "a", 0},
      {"a*c", "ac", 1},                // the '*' takes no character
      {"a*c", "abbbc", 1}, {"a*c", "abbbd", 0},
      {"*ab", "aab", 1},               // the '*' takes one more character after a failed try
      {"*?", "ab", 0}, {"*?", "a?", 1}, // the character after '*' is literal
      {"**", "a*", 1}, {"**", "ab", 0},
      {"?", "", 0}, {"?", "x", 1}, {"??", "x", 0},
      {"x*y*z", "xAyBz", 1}, {"x*y*z", "xyz", 1}, {"x*y*z", "xzy", 0},
      {"[a]", "[A]", 1}, {"\xC1", "\xC1", 1}, {"\xC1", "\xE1", 0},  // only a to z fold
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases)
    EXPECT_EQ(p.call("cmp_wildcard", {p.str(c.pattern), p.str(c.name)}), c.want)
        << "pattern \"" << c.pattern << "\" against \"" << c.name << '"';
}

TEST(Wildcard, NullPointersNeverMatch) {
  GuestProcess p = GuestProcess::with_ulib();
  EXPECT_EQ(p.call("cmp_wildcard", {0, p.str("abc")}), 0u) << "null pattern";
  EXPECT_EQ(p.call("cmp_wildcard", {p.str("*"), 0}), 0u) << "null name";
  EXPECT_EQ(p.call("cmp_wildcard", {p.str(""), 0}), 0u) << "empty pattern, null name";
  EXPECT_EQ(p.call("cmp_wildcard", {0, 0}), 0u);
}

TEST(Wildcard, CmpCharFoldsOnlyLetters) {
  struct Case { uint8_t a, b; uint32_t want; };
  const Case cases[] = {
      {'a', 'A', 1}, {'z', 'Z', 1}, {'Q', 'q', 1}, {'a', 'a', 1}, {'a', 'b', 0},
      {'@', '`', 0}, {'[', '{', 0}, {'1', '1', 1}, {0xE1, 0xC1, 0}, {0xE1, 0xE1, 1},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases)
    EXPECT_EQ(p.call("cmp_char", {c.a, c.b}), c.want) << "cmp_char(0x" << std::hex << int(c.a) << ", 0x" << int(c.b) << ")";
}

// Offset of the result within the path, or -1 when it points elsewhere.
int64_t offset_in(uint32_t result, uint32_t path, size_t len) {
  if (result < path || result > path + len) return -1;
  return result - path;
}

TEST(Wildcard, PGetPureFileName) {
  struct Case { const char* path; int64_t at; };
  const Case cases[] = {
      {"/usr/bin/ls", 9}, {"dir\\file", 4},
      {"dir/", 4},      // the empty string at the end of the path
      {"/abc", 0},      // the first character is never looked at
      {"ls", 0}, {"", 0}, {"a/b\\c", 4}, {"\\x", 0}, {"//x", 2},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t s = p.str(c.path);
    EXPECT_EQ(offset_in(p.call("pGetPureFileName", {s}), s, strlen(c.path)), c.at) << '"' << c.path << '"';
  }
}

TEST(Wildcard, GetPureFilename) {
  struct Case { const char* path; int64_t at; };
  const Case cases[] = {
      {"/abc", 1}, {"ls", 0}, {"", 0}, {"/usr/bin/ls", 9}, {"dir\\file", 4}, {"dir/", 4}, {"\\x", 1},
      {"//", 2},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t s = p.str(c.path);
    EXPECT_EQ(offset_in(p.call("get_pure_filename", {s}), s, strlen(c.path)), c.at) << '"' << c.path << '"';
  }
  // No path, or the root alone: the module's own empty string, not a
  // pointer into the caller's text.
  uint32_t none = p.call("get_pure_filename", {0});
  ASSERT_NE(none, 0u);
  EXPECT_EQ(p.read_str(none), "");
  uint32_t root = p.str("/");
  uint32_t r = p.call("get_pure_filename", {root});
  EXPECT_EQ(r, none) << "\"/\" gives the same constant";
  EXPECT_EQ(p.read_str(r), "");
}

TEST(Wildcard, CutExt) {
  struct Case { const char* name; int32_t want; const char* after; };
  const Case cases[] = {
      {"file.tar.gz", 1, "file.tar"}, {"a.", 1, "a"}, {"file", 0, "file"}, {".profile", 0, ".profile"},
      {"", -1, ""},
      {"dir.d/file", 1, "dir"},  // the scan does not stop at separators
      {"..", 1, "."}, {"x.c", 1, "x"},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t s = p.str(c.name);
    EXPECT_EQ(static_cast<int32_t>(p.call("cut_ext", {s})), c.want) << '"' << c.name << '"';
    EXPECT_EQ(p.read_str(s), c.after) << '"' << c.name << '"';
  }
  EXPECT_EQ(static_cast<int32_t>(p.call("cut_ext", {0})), -1) << "null";
}

}  // namespace
