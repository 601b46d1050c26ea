// The sandbox: every name stays beneath the root, whatever "..", absolute
// paths and links it holds; the open flags, seeks, renames and listings
// behave as programs are told in <quoll/kfiles.h>.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <variant>

#include "fs/sandbox.h"
#include "scratch.h"

namespace {

using quoll::fs::DirEntry;
using quoll::fs::Error;
using quoll::fs::File;
using quoll::fs::Origin;
using quoll::fs::Sandbox;
using quoll::fs::testing::Scratch;

// Opens the scratch root or throws. The throw is needed because gtest's ASSERT macros cannot leave
// a function that returns a value, and because this also runs as a member initializer in Escapes.
Sandbox open_root(const Scratch& s) {
  auto box = Sandbox::open(s.root().string());
  if (!box) throw std::runtime_error("the scratch root does not open");
  return std::move(*box);
}

// Makes a single read of up to 65536 bytes from the file's current position and cuts the string to
// the count that came back. A failure is returned as text, so it shows up as a mismatch in the
// caller's EXPECT_EQ.
std::string read_all(File& f) {
  std::string text(1 << 16, '\0');
  auto n = f.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!n) return "<read failed: " + std::string(quoll::fs::describe(n.error())) + ">";
  text.resize(*n);
  return text;
}

// Gives an error the form "error N", so that one string field in a Case can expect either a file's
// text or an error.
std::string show(Error e) { return "error " + std::to_string(quoll::fs::code(e)); }

// What opening a name for reading gives: the file's text or the error.
std::string open_and_read(const Sandbox& box, std::string_view name) {
  auto f = box.open_file(name, QK_OPEN_READ);
  if (!f) return show(f.error());
  return read_all(*f);
}

// A root with a file "outside/secret.txt" inside it and one of the same name
// next to it, outside: a name that escaped would read "OUTSIDE".
struct Escapes : ::testing::Test {
  // Must stay declared before box: members are built in order of declaration, and open_root(s)
  // needs a finished Scratch.
  Scratch s;
  Sandbox box = open_root(s);
  Escapes() {
    s.put(s.outside() / "secret.txt", "OUTSIDE");
    s.put("outside/secret.txt", "inside");
    // One step up from the root. Followed as the host would follow it, this reaches the outer
    // folder; with ".." held at the root it reaches the inner one.
    s.link("up", "../outside");
    // From deep/er two of the five steps up already reach the root, and the other three must stay
    // there, so this too ends at the inner "outside".
    s.link("deep/er/up", "../../../../../outside");
    s.link("slash", "/outside");
    // The target is an absolute host path that does exist. It is looked up again from the sandbox
    // root, where there is no such path, so the tests expect NotFound and not "OUTSIDE".
    s.link("host", s.outside());
    s.link("hostfile", s.outside() / "secret.txt");
    s.link("loop", "loop");
  }
};

// Each name is opened for reading and the text tells which file was reached. For example
// "outside/../../outside/./secret.txt" goes down, back to the root, stays there on the second
// "..", then goes down again and reads "inside". Absolute names start at the sandbox root, and a
// link to itself ends in Access.
TEST_F(Escapes, NamesResolveInsideTheRoot) {
  const std::string host_abs = (s.outside() / "secret.txt").string();
  struct Case {
    std::string name;
    std::string expect;
  };
  const Case cases[] = {
      {"outside/secret.txt", "inside"},
      {"/outside/secret.txt", "inside"},
      {"../outside/secret.txt", "inside"},
      {"/../../../outside/secret.txt", "inside"},
      {"outside/../../outside/./secret.txt", "inside"},
      {"//..//outside//secret.txt", "inside"},
      {host_abs, show(Error::NotFound)},
      {"/etc/passwd", show(Error::NotFound)},
      {"../../../../etc/passwd", show(Error::NotFound)},
      {"/proc/self/root/etc/passwd", show(Error::NotFound)},
      {"up/secret.txt", "inside"},
      {"deep/er/up/secret.txt", "inside"},
      {"slash/secret.txt", "inside"},
      {"host/secret.txt", show(Error::NotFound)},
      {"hostfile", show(Error::NotFound)},
      {"loop", show(Error::Access)},
      // Only '/' separates: a backslash is a byte of the name.
      {"outside\\secret.txt", show(Error::NotFound)},
      {"", show(Error::NotFound)},
  };
  for (const Case& c : cases) EXPECT_EQ(open_and_read(box, c.name), c.expect) << "name \"" << c.name << "\"";
}

TEST_F(Escapes, NamesWithControlBytesOrTooLongAreRefused) {
  s.put("a b", "spaced");
  // Builds a name of exactly QK_MAX_NAME bytes from one-letter folders, so that no single part
  // comes near the 255-byte limit on parts and only the total length is tested.
  std::string at_limit;
  while (at_limit.size() + 2 <= QK_MAX_NAME) at_limit += "d/";
  // The loop stops when another "d/" would not fit, so this adds one 'x' if the limit is odd and
  // nothing if it is even.
  at_limit.resize(QK_MAX_NAME, 'x');
  struct Case {
    std::string what, name, expect;
  };
  // The embedded NUL needs the explicit length: "outside/secret.txt" is 18 bytes, and the NUL and
  // the 'x' make 20. Without it the string would end at the NUL and name a file that exists. A
  // name at a limit passes the length check and is merely NotFound; one byte more is Invalid.
  const Case cases[] = {
      {"a tab", "a\tb", show(Error::Access)},
      {"a newline", "outside/secret.txt\n", show(Error::Access)},
      {"byte 0x01", "\x01outside/secret.txt", show(Error::Access)},
      {"byte 0x1f", "a\x1f", show(Error::Access)},
      {"an embedded NUL", std::string("outside/secret.txt\0x", 20), show(Error::Access)},
      {"a space is fine", "a b", "spaced"},
      {"a name of the longest length", at_limit, show(Error::NotFound)},
      {"one byte too long", at_limit + "y", show(Error::Invalid)},
      {"a part of 255 bytes", std::string(255, 'p'), show(Error::NotFound)},
      {"a part of 256 bytes", std::string(256, 'p'), show(Error::Invalid)},
  };
  // Failures are labelled by c.what, since these names hold control bytes or are very long.
  for (const Case& c : cases) EXPECT_EQ(open_and_read(box, c.name), c.expect) << c.what;
}

// A link whose target does not exist yet must have that target created beneath the root. "newup"
// lands in the inner "outside" folder, which the fixture made; "newout" names host folders that
// are absent beneath the root, so nothing can be created.
TEST_F(Escapes, CreatingThroughALinkStaysInside) {
  s.link("newout", s.outside() / "new.txt");
  s.link("newup", "../outside/new.txt");
  struct Case {
    std::string name;
    // With an error set, lands_at is not looked at; without one, the file must appear there.
    std::optional<Error> error;
    std::string lands_at;  // relative to the root
  };
  const Case cases[] = {
      {"newout", Error::NotFound, ""},
      {"newup", std::nullopt, "outside/new.txt"},
      {"../created.txt", std::nullopt, "created.txt"},
      {(s.outside() / "abs.txt").string(), Error::NotFound, ""},
  };
  for (const Case& c : cases) {
    auto f = box.open_file(c.name, QK_OPEN_CREATE | QK_OPEN_WRITE);
    if (c.error) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error(), *c.error) << c.name;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not asked
      // of a successful open.
      ASSERT_TRUE(f) << c.name << ": " << show(f.error());
      ASSERT_TRUE(f->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3))) << c.name;
      // Read back from the host's side while f is still open, so the written bytes must be visible
      // without a close.
      EXPECT_EQ(s.get(c.lands_at), "new") << c.name;
    }
  }
  // Checked after the loop because a refused open could still have left a file behind on the host.
  EXPECT_EQ(s.get(s.outside() / "new.txt"), "<missing>");
  EXPECT_EQ(s.get(s.outside() / "abs.txt"), "<missing>");
  EXPECT_EQ(s.get(s.outside() / "secret.txt"), "OUTSIDE");
}

// ---------------------------------------------------------------- open flags

TEST(SandboxOpen, FlagsDecideCreationTruncationAndWriteAccess) {
  struct Case {
    const char* what;
    const char* name;
    uint32_t flags;
    std::string expect;     // what reading gives right after the open, or the error
    // Looked at only when the open succeeds; the rows that expect an error carry false as filler.
    bool can_write;
  };
  const Case cases[] = {
      {"0 reads an existing file", "data.txt", 0, "hello", false},
      {"1 empties an existing file, read only", "data.txt", 1, "", false},
      {"2 reads and writes an existing file", "data.txt", 2, "hello", true},
      {"3 empties and writes", "data.txt", 3, "", true},
      {"0 of a missing file", "missing.txt", 0, show(Error::NotFound), false},
      {"2 of a missing file", "missing.txt", 2, show(Error::NotFound), false},
      {"1 creates a missing file", "missing.txt", 1, "", false},
      {"3 creates a missing file", "missing.txt", 3, "", true},
      {"a directory", "dir", 0, show(Error::IsDir), false},
      {"a directory, created", "dir", 3, show(Error::IsDir), false},
      {"the root", "/", 0, show(Error::IsDir), false},
      {"a pipe", "pipe", 0, show(Error::Access), false},
      {"a pipe, writing", "pipe", 2, show(Error::Access), false},
      {"a file as a folder", "data.txt/x", 0, show(Error::NotDir), false},
      {"unknown flag bit", "data.txt", 4, show(Error::Invalid), false},
      {"every bit", "data.txt", 0xFFFFFFFF, show(Error::Invalid), false},
  };
  // Each case gets a new root, since an open may empty data.txt or create missing.txt and so spoil
  // the next row.
  for (const Case& c : cases) {
    Scratch s;
    s.put("data.txt", "hello");
    std::filesystem::create_directory(s.root() / "dir");
    // A plain blocking open of a pipe for reading waits for a writer, and none comes here:
    // open_file has to refuse the pipe without waiting, or the test hangs.
    ASSERT_EQ(::mkfifo((s.root() / "pipe").c_str(), 0644), 0);
    Sandbox box = open_root(s);
    auto f = box.open_file(c.name, c.flags);
    if (!f) {
      EXPECT_EQ(show(f.error()), c.expect) << c.what;
      // Catches an open that truncates first and checks afterwards, as could happen with every
      // flag bit set.
      EXPECT_EQ(s.get("data.txt"), "hello") << c.what << ": a refused open leaves the file alone";
      continue;
    }
    EXPECT_EQ(read_all(*f), c.expect) << c.what;
    // read_all has left the position at the end of the file, so the two bytes are appended:
    // "hello" becomes "helloXY", and an emptied file becomes "XY".
    auto w = f->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("XY"), 2));
    if (c.can_write) {
      ASSERT_TRUE(w) << c.what;
      EXPECT_EQ(*w, 2u) << c.what;
      EXPECT_EQ(s.get(c.name), c.expect + "XY") << c.what;
    } else {
      ASSERT_FALSE(w) << c.what;
      EXPECT_EQ(w.error(), Error::BadHandle) << c.what;
    }
  }
}

TEST(SandboxOpen, SeeksAnswerThePositionFromTheStart) {
  struct Case {
    const char* what;
    int64_t offset;
    Origin origin;
    std::optional<int64_t> expect;  // nullopt: refused, the position stays at 3
    std::string then_reads;
  };
  // Every seek starts from position 3. Two forward gives 5; 11 back from the end of ten bytes
  // gives -1 and is refused; 0x7FFFFFFD forward gives 0x80000000, one more than the largest
  // position.
  const Case cases[] = {
      {"start", 0, Origin::Start, 0, "0123456789"},
      {"into the file", 4, Origin::Start, 4, "456789"},
      {"forward from the current place", 2, Origin::Current, 5, "56789"},
      {"back from the current place", -3, Origin::Current, 0, "0123456789"},
      {"the end gives the size", 0, Origin::End, 10, ""},
      {"back from the end", -4, Origin::End, 6, "6789"},
      {"past the end", 5, Origin::End, 15, ""},
      {"before the start", -1, Origin::Start, std::nullopt, "3456789"},
      {"before the start from the end", -11, Origin::End, std::nullopt, "3456789"},
      {"the largest position", 0x7FFFFFFF, Origin::Start, 0x7FFFFFFF, ""},
      {"beyond the largest position", 0x7FFFFFFF - 2, Origin::Current, std::nullopt, "3456789"},
  };
  for (const Case& c : cases) {
    Scratch s;
    s.put("digits", "0123456789");
    Sandbox box = open_root(s);
    auto f = box.open_file("digits", QK_OPEN_READ);
    ASSERT_TRUE(f) << c.what;
    ASSERT_EQ(*f->seek(3, Origin::Start), 3) << c.what;
    auto r = f->seek(c.offset, c.origin);
    if (c.expect) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.expect) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), Error::Invalid) << c.what;
    }
    // Reading at or past the end gives no bytes and no error. After a refused seek the text shows
    // that the position did not move.
    EXPECT_EQ(read_all(*f), c.then_reads) << c.what;
  }
}

// ---------------------------------------------------------------- rename

TEST(SandboxRename, MovesWithinTheRootAndNeverReplaces) {
  struct Case {
    const char* what;
    std::string from, to;
    std::optional<Error> error;
    std::string lands_at;  // where "a.txt"'s text is afterwards, relative to the root
  };
  // Where the row renames something other than a.txt, or is refused, lands_at is "a.txt" itself:
  // the file must not have moved. Renaming onto an existing name, even its own, is Exists, unlike
  // the POSIX rename, which would replace the target or quietly succeed.
  const Case cases[] = {
      {"a plain rename", "a.txt", "b.txt", std::nullopt, "b.txt"},
      {"into a folder", "/a.txt", "/dir/a.txt", std::nullopt, "dir/a.txt"},
      {"with a trailing slash on a folder", "dir/", "dir2", std::nullopt, "a.txt"},
      {"onto an existing file", "a.txt", "taken.txt", Error::Exists, "a.txt"},
      {"onto itself", "a.txt", "a.txt", Error::Exists, "a.txt"},
      {"a missing file", "missing", "x", Error::NotFound, "a.txt"},
      {"into a missing folder", "a.txt", "nowhere/a.txt", Error::NotFound, "a.txt"},
      {"up and out by ..", "a.txt", "../../moved.txt", std::nullopt, "moved.txt"},
      {"to a host path", "a.txt", "<host>/stolen.txt", Error::NotFound, "a.txt"},
      {"through a link pointing out", "a.txt", "up/stolen.txt", std::nullopt, "outside/stolen.txt"},
      {"from outside through a host link", "host/secret.txt", "got.txt", Error::NotFound, "a.txt"},
      {"the root", "/", "x", Error::Invalid, "a.txt"},
      {"a name ending in ..", "dir/..", "x", Error::Invalid, "a.txt"},
      {"a new name with a control byte", "a.txt", "b\x7f\x01", Error::Access, "a.txt"},
      {"an empty name", "", "x", Error::NotFound, "a.txt"},
      {"a new name too long", "a.txt", std::string(QK_MAX_NAME + 1, 'n'), Error::Invalid, "a.txt"},
  };
  for (const Case& c : cases) {
    Scratch s;
    s.put("a.txt", "A");
    s.put("taken.txt", "T");
    // Makes the inner "outside" folder, without which the rename through "up" would have no folder
    // to land in.
    s.put("outside/keep", "");
    std::filesystem::create_directory(s.root() / "dir");
    s.put(s.outside() / "secret.txt", "OUTSIDE");
    s.link("up", "../outside");
    s.link("host", s.outside());
    Sandbox box = open_root(s);
    std::string to = c.to;
    // The scratch path differs for each case, so the table holds a six-character mark instead;
    // substr(6) keeps "/stolen.txt".
    if (to.starts_with("<host>")) to = s.outside().string() + to.substr(6);
    auto r = box.rename(c.from, to);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << show(r.error());
    }
    EXPECT_EQ(s.get(c.lands_at), "A") << c.what;
    EXPECT_EQ(s.get("taken.txt"), "T") << c.what;
    EXPECT_EQ(s.get(s.outside() / "secret.txt"), "OUTSIDE") << c.what;
    EXPECT_EQ(s.get(s.outside() / "stolen.txt"), "<missing>") << c.what;
  }
}

// ---------------------------------------------------------------- listings

std::string describe(const std::vector<DirEntry>& list) {
  std::string out;
  for (const DirEntry& e : list) {
    // Eight hex digits and the terminating NUL need nine bytes.
    char info[16];
    std::snprintf(info, sizeof info, "%08x", e.info());
    out += e.name + "|" + e.alt_name + "|" + info + "\n";
  }
  return out;
}

// The info word holds the size, or 80000000 for a directory. Names sort by unsigned byte value, so
// 'B' comes before '_' and 'a', and the UTF-8 name comes last. The name with a control byte, which
// could not be opened, is left out.
TEST(SandboxList, EntriesComeSortedByNameWithInfoAndShortNames) {
  Scratch s;
  s.put("b.txt", "bb");
  s.put("B.TXT", "B");
  s.put("a long name.text", "");
  s.put("_under", "12345");
  s.put("\xC3\xA9t\xC3\xA9", "e");
  s.put("bad\x01name", "hidden");
  s.put("sub/inner", "not listed at the top");
  s.put(".hidden", "h");
  s.put(s.outside() / "secret.txt", "OUTSIDE");
  s.link("to-sub", "sub");
  // The target has seven bytes, but the entry is listed with size 0, like the dangling link:
  // nothing about the host file shows. A link that stays inside, such as to-sub, is listed as what
  // it points to.
  s.link("to-host", s.outside() / "secret.txt");
  s.link("dangling", "nothing");
  Sandbox box = open_root(s);
  // All four names come to the root. The last passes through the link to-sub, and the parent of
  // sub is the root again.
  for (const char* name : {"/", "..", "/../sub/..", "sub/../to-sub/.."}) {
    auto list = box.list(name);
    ASSERT_TRUE(list) << name;
    EXPECT_EQ(describe(*list),
              ".hidden|HIDDEN~1|00000001\n"
              "B.TXT|B.TXT|00000001\n"
              "_under|_UNDER|00000005\n"
              "a long name.text|ALONGN~1.TEX|00000000\n"
              "b.txt|B~1.TXT|00000002\n"
              "dangling|DANGLING|00000000\n"
              "sub|SUB|80000000\n"
              "to-host|TO-HOST|00000000\n"
              "to-sub|TO-SUB|80000000\n"
              "\xC3\xA9t\xC3\xA9|__T__~1|00000001\n")
        << "listing of \"" << name << "\"";
  }
}

TEST(SandboxList, RefusesWhatIsNoDirectory) {
  Scratch s;
  s.put("file", "x");
  s.link("hostdir", s.outside());
  Sandbox box = open_root(s);
  struct Case {
    std::string name;
    Error error;
  };
  // The last name is nothing but slashes and would otherwise mean the root, so Invalid shows that
  // length counts before the path is resolved.
  const Case cases[] = {
      {"file", Error::NotDir},
      {"missing", Error::NotFound},
      {"", Error::NotFound},
      {"hostdir", Error::NotFound},
      {s.outside().string(), Error::NotFound},
      {"di\nr", Error::Access},
      {std::string(QK_MAX_NAME + 1, '/'), Error::Invalid},
  };
  for (const Case& c : cases) {
    auto list = box.list(c.name);
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error(), c.error) << c.name;
  }
}

TEST(ShortNames, AreUpperCase83AndUniqueInTheirListing) {
  struct Case {
    std::vector<std::string> names, expect;
  };
  // A name that fits 8.3 once in upper case keeps it, the first in the list winning: "a.txt" takes
  // A.TXT and "A.TXT" gets A~1.TXT. Names that must be altered are numbered around those, even
  // ones later in the list, hence LONGFI~2.TXT. Spaces are dropped, while '+', '=' and '\\' become
  // '_'; either way the name gets a number, though it may be short enough.
  const Case cases[] = {
      {{"readme.txt"}, {"README.TXT"}},
      {{"README"}, {"README"}},
      {{"LongFileName.txt"}, {"LONGFI~1.TXT"}},
      {{"LongFileName.txt", "LongFileNumber.txt"}, {"LONGFI~1.TXT", "LONGFI~2.TXT"}},
      {{"longfilename.txt", "LONGFI~1.TXT"}, {"LONGFI~2.TXT", "LONGFI~1.TXT"}},
      {{"a.txt", "A.TXT"}, {"A.TXT", "A~1.TXT"}},
      {{".profile"}, {"PROFIL~1"}},
      {{"a b.c"}, {"AB~1.C"}},
      {{"archive.tar.gz"}, {"ARCHIV~1.GZ"}},
      {{"page.html"}, {"PAGE~1.HTM"}},
      {{"a+b=c.txt"}, {"A_B_C~1.TXT"}},
      {{"trailing."}, {"TRAILING"}},
      {{"..."}, {"_~1"}},
      {{"back\\slash"}, {"BACK_S~1"}},
  };
  for (const Case& c : cases) {
    std::string all;
    for (auto& n : c.names) all += "\"" + n + "\" ";
    EXPECT_EQ(quoll::fs::short_names(c.names), c.expect) << all;
  }
}

// The stem and its number share eight characters. Six letters leave room for ~1 to ~9; the tenth
// name needs two digits, so its stem shrinks to five letters.
TEST(ShortNames, TenAlikeNamesGetShorterStems) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("document" + std::to_string(i) + ".txt");
  auto alt = quoll::fs::short_names(names);
  EXPECT_EQ(alt[0], "DOCUME~1.TXT");
  EXPECT_EQ(alt[8], "DOCUME~9.TXT");
  EXPECT_EQ(alt[9], "DOCUM~10.TXT");
}

// Opening must report the missing folder and not create it.
TEST(SandboxOpenRoot, AMissingRootIsAnError) {
  Scratch s;
  auto box = Sandbox::open((s.base() / "no-such-dir").string());
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error(), Error::NotFound);
}

}  // namespace
