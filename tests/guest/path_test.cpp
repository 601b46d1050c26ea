// Path entries, refinement, absolute paths against the current directory,
// chdir and getcwd, with the limits of the working buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

// Calls the library's path functions inside a guest process and compares the strings, pointers and
// return codes with tables of cases. Each test makes its own Paths, which owns a fresh guest
// process, so neither the current directory nor a replaced kernel call carries over to another
// test. Results go into guest buffers followed by guard bytes, which show a write past the end.
// The chdir tests also swap the kernel's directory calls for host functions that record what was
// asked, so no real directories are needed.
constexpr uint32_t kCwd = 145;
// Not zero, so an unterminated result runs on into the guard instead of seeming to end there.
constexpr uint8_t kGuard = 0xA7;

struct Paths {
  GuestProcess p = GuestProcess::with_ulib();
  // Must stay below p, since members are initialised in order and this one calls into the process.
  // The address is fetched once, before a test makes call 54 return 0, so cwd() and set_cwd()
  // still reach the area afterwards.
  uint32_t u = p.call("get_uarea");

  std::string cwd() const { return p.read_str(u + kCwd); }
  // Writes guest memory directly, without chdir and its checks, so a test can start from a
  // directory that was never opened.
  void set_cwd(const std::string& s) { p.write_str(u + kCwd, s); }

  // Refines in place in a buffer just large enough, followed by guard bytes.
  std::string refine(const std::string& s) {
    // For "a/.." this is 4 characters, a terminator and 16 guard bytes, so a result longer than
    // its input would hit the guard.
    uint32_t b = p.alloc(static_cast<uint32_t>(s.size()) + 1 + 16, kGuard);
    p.write_str(b, s);
    EXPECT_EQ(p.call("refine_path", {b}), b) << s;
    guard_intact(b + static_cast<uint32_t>(s.size()) + 1, s);
    return p.read_str(b);
  }
  // get_abs_path into a buffer of nSize + 1 bytes followed by guard bytes.
  std::string abs(const std::string& path, int32_t size) {
    // A size of 0 leaves one byte, enough for an empty string. A negative size leaves none: the
    // guard then starts at the buffer itself, and not even a terminator may be written.
    uint32_t cap = size < 0 ? 0 : static_cast<uint32_t>(size) + 1;
    uint32_t b = p.alloc(cap + 16, kGuard);
    EXPECT_EQ(p.call("get_abs_path", {b, static_cast<uint32_t>(size), p.str(path)}), b) << path;
    guard_intact(b + cap, path);
    // After a negative size the buffer holds only guard bytes, so there is no string to read back.
    return size < 0 ? std::string() : p.read_str(b);
  }
  // Sees only the 16 bytes from `at`; a stray write further on goes unnoticed.
  void guard_intact(uint32_t at, const std::string& what) {
    EXPECT_EQ(p.read(at, 16), std::vector<uint8_t>(16, kGuard)) << "written past the buffer: " << what;
  }

  // Directories the kernel opens (calls 39 and 41); the names it was asked.
  std::set<std::string> dirs;
  std::vector<std::string> asked;
  std::vector<uint32_t> closed;
  // Both handlers capture `this`, so the Paths object must stay where it is while they are
  // installed.
  void fake_dirs() {
    p.override_call(39, [this](Call& c) -> std::optional<CallResult> {
      auto name = c.string(0);
      // Recorded before the lookup, so refused names are listed too; a name that cannot be read
      // shows up as "?".
      asked.push_back(name.value_or("?"));
      if (!name || !dirs.count(*name)) return CallResult::of(-1);
      // The name is already in the list, so the first handle is 201, and handles differ until a
      // test clears `asked`.
      return CallResult::of(200 + static_cast<int32_t>(asked.size()));
    });
    p.override_call(41, [this](Call& c) -> std::optional<CallResult> {
      closed.push_back(c.word(0));
      return CallResult::of(0);
    });
  }
  int32_t chdir(const std::string& s) { return static_cast<int32_t>(p.call("chdir", {p.str(s)})); }
};

// Walks a path by passing each returned pointer back in. For "/usr//lib/x" the offsets go 1, 5, 6,
// 10, 11, and the call at 11, the terminator, gives an empty entry and does not move.
TEST(Path, EntriesOfAPath) {
  Paths t;
  struct Case {
    std::string path;
    std::vector<std::string> entries;
  } cases[] = {
      {"/usr//lib/x", {"/", "usr/", "/", "lib/", "x"}},
      {"a/b/", {"a/", "b/"}},
      {"", {}},
      {"/", {"/"}},
      {"..", {".."}},
      {"x", {"x"}},
  };
  uint32_t ent = t.p.alloc(128);
  for (const Case& c : cases) {
    uint32_t s = t.p.str(c.path);
    uint32_t at = s;
    std::vector<std::string> got;
    // The bound ends the walk even if the pointer stops advancing; the list comparison then fails
    // instead of the test hanging.
    for (int i = 0; i < 10; ++i) {
      uint32_t next = t.p.call("get_next_path_ent", {ent, at});
      std::string e = t.p.read_str(ent);
      if (e.empty()) {
        EXPECT_EQ(next, s + c.path.size()) << c.path << ": an empty entry only at the end";
        break;
      }
      EXPECT_EQ(next, at + e.size()) << c.path << " after " << e;
      got.push_back(e);
      at = next;
    }
    EXPECT_EQ(got, c.entries) << c.path;
  }
}

TEST(Path, EntryBufferHoldsAtMost127Characters) {
  Paths t;
  for (size_t len : {126u, 127u, 128u, 200u}) {
    std::string path = std::string(len, 'e') + "/z";
    uint32_t ent = t.p.alloc(128 + 16, kGuard);
    uint32_t s = t.p.str(path);
    uint32_t next = t.p.call("get_next_path_ent", {ent, s});
    // With 126 characters the slash is the 127th and still fits. With 127 the slash is left for
    // the next call, and with 200 the next call resumes in the middle of the name.
    size_t want = std::min<size_t>(len + 1, 127);
    EXPECT_EQ(t.p.read_str(ent), path.substr(0, want)) << len;
    EXPECT_EQ(next, s + want) << len;
    t.guard_intact(ent + 128, std::to_string(len) + "-character entry");
  }
}

// A ".." removes the entry just before it, but only one such entry is remembered: "/a/b/../../c"
// loses "b" and keeps the second "..". In "/x/../.." the second ".." meets the root instead and is
// dropped.
TEST(Path, Refine) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"//a", "/a"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {".", ""},
      {"a/..", ""},
      {"a/.", "a"},
      {"a/b/..", "a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"../../x", "../../x"},
      {"..", ".."},
      {"../", ".."},
      {"/a/b/../../c", "/a/../c"},  // the second ".." finds nothing pending
      {"/a/..b/...", "/a/..b/..."},
      {"", ""},
      {"x", "x"},
      // The root is never cancelled.
      {"/..", "/"},
      {"/../", "/"},
      {"/../a", "/a"},
      {"/../../a", "/a"},
      {"/./..", "/"},
      {"//..//a", "/a"},
      {"/a/..", "/"},
      {"/../a/..", "/"},
      {"/x/../..", "/"},
      {"/x/../../y", "/y"},
  };
  Paths t;
  for (const Case& c : cases) EXPECT_EQ(t.refine(c.path), c.want) << "refine \"" << c.path << "\"";
  EXPECT_EQ(t.p.call("refine_path", {0}), 0u);
}

TEST(Path, RefineWithinItsBuffers) {
  std::string e126(126, 'e'), e127(127, 'e'), e128(128, 'e');
  // The two names with their slashes take 202 characters and the next slash makes 203, so 56 more
  // reach 259 and 57 reach 260.
  std::string a(100, 'a'), b(100, 'b');
  std::string climb;
  // Adds 500 characters that cancel out, showing that the limit applies to the refined path and
  // not to the input.
  for (int i = 0; i < 100; ++i) climb += "x/../";
  struct Case {
    std::string path, want, what;
  } cases[] = {
      {"/" + e126 + "/z", "/" + e126 + "/z", "an entry of 127 characters with its slash"},
      {"/" + e127, "/" + e127, "a last entry of 127 characters"},
      {"/" + e127 + "/z", "", "an entry of 128 characters with its slash"},
      {"/" + e128, "", "a last entry of 128 characters"},
      {"/" + e128 + "/..", "", "a long entry is refused even when a \"..\" would cancel it"},
      {"/" + a + "/" + b + "/" + std::string(56, 'c'), "/" + a + "/" + b + "/" + std::string(56, 'c'), "259 characters"},
      {"/" + a + "/" + b + "/" + std::string(57, 'c'), "", "260 characters"},
      {"/" + a + "/" + b + "/" + std::string(56, 'c') + "/", "/" + a + "/" + b + "/" + std::string(56, 'c'),
       "259 characters and a trailing slash"},
      {"/" + climb + "y", "/y", "a long path that refines short"},
      {"/" + a + "/" + b + "/" + a + "/../../" + "z", "/" + a + "/" + b + "/../z", "refined to 207"},
  };
  Paths t;
  for (const Case& c : cases) EXPECT_EQ(t.refine(c.path), c.want) << c.what;
}

// The size counts characters without the terminator: "/abc/de" has 7, so it fits a size of 7 and
// gives an empty string at 6.
TEST(Path, AbsolutePaths) {
  struct Case {
    const char* cwd;
    std::string path;
    int32_t size;
    std::string want;
  } cases[] = {
      {"/", "x", 259, "/x"},
      {"/a", "../b", 259, "/b"},
      {"/a", "", 259, "/a"},
      {"/", "", 259, "/"},
      {"/q", "/x/y/", 259, "/x/y"},
      {"/", "/x/y/", 259, "/x/y"},
      {"/a/b", "./c/../d", 259, "/a/b/d"},
      {"/a", "..", 259, "/"},
      {"/", "..", 259, "/"},
      {"/", "../../etc", 259, "/etc"},
      {"/a/b", "../../..", 259, "/a/../.."},  // a ".." looks back by one entry only
      {"/abc", "de", 7, "/abc/de"},
      {"/abc", "de", 6, ""},  // does not fit: nothing cut short
      {"/", "abcdef", 7, "/abcdef"},
      {"/", "abcdef", 6, ""},
      {"/q", "/abcdef", 7, "/abcdef"},
      {"/q", "/abcdef", 6, ""},
      {"/q", "/a/../b", 3, ""},  // measured before refining
      {"/q", "x", 0, ""},
      {"/q", "/x", -1, ""},
  };
  Paths t;
  for (const Case& c : cases) {
    t.set_cwd(c.cwd);
    EXPECT_EQ(t.abs(c.path, c.size), c.want) << "in " << c.cwd << ": \"" << c.path << "\" size " << c.size;
  }
  // This is 1 + 125 + 1 + 124 = 251 characters; a slash and 7 more make 259.
  std::string d251 = "/" + std::string(125, 'd') + "/" + std::string(124, 'd');
  t.set_cwd(d251);
  EXPECT_EQ(t.abs(std::string(7, 'f'), 259), d251 + "/" + std::string(7, 'f')) << "a joined path of 259 characters";
  EXPECT_EQ(t.abs(std::string(8, 'f'), 259), "") << "a joined path of 260 characters";
  EXPECT_EQ(t.abs(std::string(300, 'f'), 1000), "") << "joined short enough, but an entry of 300 characters";
}

// A caller refining a name in its own buffer: the name is read in full
// before anything is written, so an absolute name comes out as it would from
// another buffer, and a relative one is joined as usual, never a runaway write.
TEST(Path, AbsolutePathInPlace) {
  struct Case {
    std::string path;
    int32_t size;
    uint32_t name_at, result_at;  // offsets into one buffer
    std::string want;
  } cases[] = {
      {"/a/./b//", 259, 0, 0, "/a/b"},
      {"/a/b/../c", 9, 0, 0, "/a/c"},
      {"x/../y", 259, 0, 0, "/q/y"},
      {"", 259, 0, 0, "/q"},
      {"abc", 6, 0, 0, "/q/abc"},
      {"abcd", 6, 0, 0, ""},  // the joined path does not fit
      {"/a/./b", 259, 0, 2, "/a/b"},
      {"xy/z", 259, 0, 1, "/q/xy/z"},
      {"/a/./b", 259, 3, 0, "/a/b"},
      {"xy/z", 259, 2, 0, "/q/xy/z"},
  };
  Paths t;
  t.set_cwd("/q");
  for (const Case& c : cases) {
    std::string what = "\"" + c.path + "\" size " + std::to_string(c.size) + ", name at " +
                       std::to_string(c.name_at) + ", result at " + std::to_string(c.result_at);
    // The guard must lie past both the name and the largest permitted result, whichever ends
    // later. For "abc" with size 6 that is max(7, 4) = 7 bytes, exactly "/q/abc" and its
    // terminator.
    uint32_t room = std::max(c.result_at + static_cast<uint32_t>(c.size) + 1,
                             c.name_at + static_cast<uint32_t>(c.path.size()) + 1);
    uint32_t b = t.p.alloc(room + 16, kGuard);
    t.p.write_str(b + c.name_at, c.path);
    uint32_t r = b + c.result_at;
    EXPECT_EQ(t.p.call("get_abs_path", {r, static_cast<uint32_t>(c.size), b + c.name_at}), r) << what;
    t.guard_intact(b + room, what);
    EXPECT_EQ(t.p.read_str(r), c.want) << what;
  }
}

TEST(Path, AbsolutePathWithoutAUserArea) {
  Paths t;
  // Only the relative name needs the current directory, so the absolute one below must still be
  // refined.
  t.p.override_call(54, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  EXPECT_EQ(t.abs("x", 259), "") << "no current directory to join to";
  EXPECT_EQ(t.abs("/x/./y", 259), "/x/y");
}

TEST(Path, Getcwd) {
  Paths t;
  t.set_cwd("/abc");
  struct Case {
    int32_t size;
    // "/abc" has 4 characters and the size leaves out the terminator, so 4 is enough although 5
    // bytes are written.
    bool ok;
  } cases[] = {{3, false}, {4, true}, {5, true}, {259, true}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    // Eight bytes suffice even for a claimed size of 259, as long as getcwd writes just the string
    // and its terminator.
    uint32_t b = t.p.alloc(8, kGuard);
    uint32_t r = t.p.call("getcwd", {b, static_cast<uint32_t>(c.size)});
    if (c.ok) {
      EXPECT_EQ(r, b) << "size " << c.size;
      EXPECT_EQ(t.p.read_str(b), "/abc") << "size " << c.size;
    } else {
      EXPECT_EQ(r, 0u) << "size " << c.size;
      EXPECT_EQ(t.p.read(b, 8), std::vector<uint8_t>(8, kGuard)) << "size " << c.size << ": nothing written";
    }
  }
  EXPECT_EQ(t.p.call("getcwd", {0, 259}), 0u) << "null buffer";
  // Comes last because the cases above need the user area.
  t.p.override_call(54, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  EXPECT_EQ(t.p.call("getcwd", {t.p.alloc(8), 259}), 0u) << "no user area";
}

TEST(Path, ChangeDirectory) {
  Paths t;
  // "/x" is left out although "/x/y" is there, so going up from "/x/y" is refused by the kernel
  // and the current directory must stay.
  t.dirs = {"/", "/a", "/a/b", "/x/y"};
  t.fake_dirs();
  // The cases form one chain: each starts in the directory the one before it left, beginning at
  // "/". Reordering them changes the expected results.
  struct Case {
    std::string target;
    int32_t want;
    std::string cwd_after;
    std::string asked;  // what the kernel was asked to open ("" for nothing)
  } cases[] = {
      {"a", 0, "/a", "/a"},
      {"b/", 0, "/a/b", "/a/b"},
      {"..", 0, "/a", "/a"},
      {"nope", -1, "/a", "/a/nope"},
      {"", 0, "/a", "/a"},  // opened and stored again
      {"/x/y/", 0, "/x/y", "/x/y"},
      {"..", -1, "/x/y", "/x"},
      {"/..", 0, "/", "/"},
      {"/a/./b//", 0, "/a/b", "/a/b"},
      {"/x", -1, "/a/b", "/x"},
  };
  for (const Case& c : cases) {
    t.asked.clear();
    t.closed.clear();
    EXPECT_EQ(t.chdir(c.target), c.want) << c.target;
    EXPECT_EQ(t.cwd(), c.cwd_after) << c.target;
    ASSERT_EQ(t.asked.size(), 1u) << c.target;
    EXPECT_EQ(t.asked[0], c.asked) << c.target;
    EXPECT_EQ(t.closed.size(), c.want == 0 ? 1u : 0u) << c.target << ": an opened directory is closed again";
  }
}

TEST(Path, ChangeDirectoryRefusesWhatDoesNotFit) {
  Paths t;
  std::string d200 = "/" + std::string(100, 'd') + "/" + std::string(99, 'd');  // 201 characters
  std::string fits = "/" + std::string(126, 'a') + "/" + std::string(126, 'b') + "/cccc";  // 259
  // The 260-character path is listed as existing, so its refusal can only come from its length.
  t.dirs = {d200, fits, fits + "c"};
  t.fake_dirs();
  struct Case {
    std::string cwd, target;
    int32_t want;
    std::string cwd_after;
  } cases[] = {
      {d200, std::string(58, 'e'), -1, d200},  // joined: 260 characters
      {"/", fits, 0, fits},
      {"/", fits + "c", -1, "/"},            // 260 characters
      {fits, "c", -1, fits},
      {"/", "/" + std::string(128, 'e'), -1, "/"},  // one entry of 128 characters
      {"/", std::string(1000, 'e'), -1, "/"},
  };
  for (const Case& c : cases) {
    // Set afresh for each case, so unlike the chain above these do not depend on their order.
    t.set_cwd(c.cwd);
    t.asked.clear();
    EXPECT_EQ(t.chdir(c.target), c.want) << c.target.size() << " characters in " << c.cwd.size();
    EXPECT_EQ(t.cwd(), c.cwd_after) << c.target.size() << " characters in " << c.cwd.size();
    if (c.want != 0) {
      EXPECT_TRUE(t.asked.empty()) << "refused before asking the kernel: " << c.target.size();
    }
  }
}

TEST(Path, ChangeDirectoryWithoutAUserArea) {
  Paths t;
  t.dirs = {"/a"};
  t.fake_dirs();
  t.p.override_call(54, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  // "/a" is among the directories that open, so the failure comes from the missing user area.
  EXPECT_EQ(t.chdir("/a"), -1);
  t.p.clear_overrides();
  EXPECT_EQ(t.cwd(), "/");
}

}  // namespace
