// The kernel's file and directory calls as a program issues them: gate 0x52
// call sites for open, opendir, readdir and closedir, system_call blocks for
// close, read, write, lseek and rename. Each test has its own sandbox root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <quoll/kfiles.h>

#include "../fs/scratch.h"
#include "kernel/handles.h"
#include "harness/guest_process.h"

using quoll::fs::testing::Scratch;
using quoll::harness::GuestProcess;
using quoll::harness::Options;

namespace {

// Stands in for a guest pointer wherever a case needs one that can't be read or written. The cases
// that pass it expect QK_EINVAL as the call's result.
constexpr uint32_t kBadAddress = 0x1000;  // never mapped

// Fixture that pairs one guest process with its own scratch directory. call52 and call50 are the
// two ways into the kernel, and the named helpers below them turn C++ strings and integers into
// guest words. Member order matters: s and warnings are built before p because start() hands both
// to the process's options, and they are destroyed after p, so the stream outlives the process
// that holds its address.
struct Kernel {
  Scratch s;
  std::ostringstream warnings;
  GuestProcess p;
  Kernel() : p(start(s, warnings)) {}
  // Static because it runs while p is still being initialised, so it may use only what it is
  // passed.
  static GuestProcess start(const Scratch& s, std::ostringstream& w) {
    Options o = quoll::harness::default_options();
    o.machine.root = s.root().string();
    o.machine.warnings = &w;
    return GuestProcess::with_ulib(o);
  }

  // A gate 0x52 call site as the library builds them: push the arguments
  // last first and the number, call int52_gate, remove them with
  // "add esp, imm8", return. The arguments come from a block beside the
  // site, so each site is built once.
  struct Site {
    // A code address of 0 means the site has not been built yet.
    uint32_t code = 0, args = 0;
  };
  // Both parts of the key are fixed in the generated instructions: the number in its push, the
  // argument count in the number of pushes and in the final stack adjustment.
  std::map<std::pair<uint8_t, size_t>, Site> sites;
  // Returns eax as a signed number, so kernel errors come back negative. At most 8 arguments fit
  // the block; 8 pushes of 6 bytes plus 11 fixed bytes make 59, within the 96 allocated. The
  // number must stay below 128, because the push of one byte extends its sign.
  int32_t call52(uint8_t number, std::vector<uint32_t> args) {
    Site& site = sites[{number, args.size()}];
    if (!site.code) {
      site.args = p.alloc(4 * 8);
      site.code = p.alloc(96);
      std::vector<uint8_t> c;
      // Counts down with an unsigned index: two arguments visit 1, then 0, and no arguments skip
      // the loop.
      for (size_t i = args.size(); i-- > 0;) {
        uint32_t slot = site.args + 4 * static_cast<uint32_t>(i);
        // FF 35 pushes the dword stored at an absolute address, written here low byte first.
        // Pushing from memory lets later calls change the values without rewriting the code.
        c.insert(c.end(), {0xFF, 0x35, uint8_t(slot), uint8_t(slot >> 8), uint8_t(slot >> 16), uint8_t(slot >> 24)});
      }
      c.insert(c.end(), {0x6A, number, 0xE8, 0, 0, 0, 0});
      // A relative call counts from the byte after itself, which is the current end of c. With two
      // arguments that is 12 + 7 = 19 bytes into the site.
      int32_t rel = static_cast<int32_t>(p.address_of("int52_gate") - (site.code + static_cast<uint32_t>(c.size())));
      std::memcpy(&c[c.size() - 4], &rel, 4);
      // The extra word is the call number, so two arguments give "add esp, 12".
      c.insert(c.end(), {0x83, 0xC4, static_cast<uint8_t>(4 * (args.size() + 1)), 0xC3});
      p.write(site.code, c);
    }
    // Done on every call, not just when the site is built, since a reused site still holds the
    // previous arguments.
    for (size_t i = 0; i < args.size(); ++i) p.set_u32(site.args + 4 * static_cast<uint32_t>(i), args[i]);
    auto r = p.try_call(site.code, {});
    // No result from try_call means the process ended during the call; throwing fails the test
    // instead of passing a made-up value on.
    if (!r) throw std::runtime_error("the process ended in kernel call " + std::to_string(number));
    return static_cast<int32_t>(*r);
  }
  // A gate 0x50 call with its argument block.
  int32_t call50(uint32_t number, std::vector<uint32_t> words) {
    // Each call gets a new block, which system_call receives by address together with the number.
    uint32_t block = p.alloc(static_cast<uint32_t>(4 * words.size()));
    for (size_t i = 0; i < words.size(); ++i) p.set_u32(block + 4 * static_cast<uint32_t>(i), words[i]);
    return static_cast<int32_t>(p.call("system_call", {number, block}));
  }

  int32_t open(std::string_view name, uint32_t flags) { return call52(19, {p.str(name), flags}); }
  int32_t close(int32_t h) { return call50(20, {uint32_t(h)}); }
  int32_t write(int32_t h, std::string_view text) {
    return call50(22, {uint32_t(h), p.str(text), static_cast<uint32_t>(text.size())});
  }
  // Gives the bytes read or "error N" in one string, so a test can compare contents and failures
  // alike. An empty string means 0 bytes were read.
  std::string read(int32_t h, uint32_t n) {
    uint32_t buf = p.alloc(n + 1);
    int32_t r = call50(21, {uint32_t(h), buf, n});
    if (r < 0) return "error " + std::to_string(r);
    // Takes only the r bytes the kernel reported, which may be fewer than n.
    return std::string(reinterpret_cast<const char*>(p.read(buf, static_cast<size_t>(r)).data()), static_cast<size_t>(r));
  }
  int32_t lseek(int32_t h, int32_t offset, uint32_t origin) {
    return call50(23, {uint32_t(h), static_cast<uint32_t>(offset), origin});
  }
  int32_t rename(std::string_view from, std::string_view to) { return call50(24, {p.str(from), p.str(to)}); }
  int32_t opendir(std::string_view name) { return call52(39, {p.str(name)}); }
  int32_t closedir(int32_t h) { return call52(41, {uint32_t(h)}); }
  size_t open_handles() { return p.process().handles.open_count(); }
};

// "name|ALTNAME|info" for each entry readdir gives, then the end result.
std::string listing(Kernel& k, int32_t dir) {
  std::string out;
  // The 0xAA fill makes a field the kernel leaves unwritten visible: the zero checks below would
  // then see 0xAAAAAAAA.
  uint32_t rec = k.p.alloc(QK_KDIRENT_SIZE, 0xAA);
  // The bound turns a readdir that never reports an end into a failed comparison instead of a
  // hang. A directory needs fewer than 100 entries to be listed in full.
  for (int guard = 0; guard < 100; ++guard) {
    // The record comes first and the handle second, unlike read and write, where the handle leads.
    int32_t r = k.call52(40, {rec, uint32_t(dir)});
    if (r < 0) return out + "end " + std::to_string(r);
    auto bytes = k.p.read(rec, QK_KDIRENT_SIZE);
    // strnlen stops at the field's size, so a name that fills its field without a terminator does
    // not run on into the next one.
    auto text = [&](int at, int size) {
      const char* s = reinterpret_cast<const char*>(bytes.data() + at);
      return std::string(s, strnlen(s, static_cast<size_t>(size)));
    };
    char info[16];
    std::snprintf(info, sizeof info, "%08x", k.p.u32(rec + QK_KDIRENT_INFO));
    out += text(QK_KDIRENT_NAME, QK_KDIRENT_NAME_SIZE) + "|" + text(QK_KDIRENT_ALT, QK_KDIRENT_ALT_SIZE) + "|" + info + "\n";
    for (int at : {0, 268}) EXPECT_EQ(k.p.u32(rec + static_cast<uint32_t>(at)), 0u) << "unused word at " << at;
  }
  return out + "does not end";
}

TEST(KFiles, WriteSeekReadAndCloseAFile) {
  Kernel k;
  int32_t h = k.open("/notes.txt", QK_OPEN_CREATE | QK_OPEN_WRITE);
  ASSERT_EQ(h, QK_FIRST_HANDLE);
  EXPECT_EQ(k.write(h, "hello world"), 11);
  EXPECT_EQ(k.lseek(h, 0, QK_SEEK_END), 11) << "a seek to 0 from the end answers the size";
  EXPECT_EQ(k.lseek(h, 6, QK_SEEK_SET), 6);
  EXPECT_EQ(k.read(h, 100), "world");
  EXPECT_EQ(k.read(h, 100), "") << "0 bytes at the end";
  // The position is 11 after the reads, so 5 back is 6, the "w" that the next write replaces.
  EXPECT_EQ(k.lseek(h, -5, QK_SEEK_CUR), 6);
  EXPECT_EQ(k.write(h, "W"), 1);
  EXPECT_EQ(k.close(h), 0);
  EXPECT_EQ(k.s.get("notes.txt"), "hello World");
  EXPECT_EQ(k.read(h, 1), "error " + std::to_string(QK_EBADF)) << "a closed handle";
  EXPECT_EQ(k.close(h), QK_EBADF);

  // The same file as "/notes.txt" above: a name without a leading slash also starts at the root.
  int32_t again = k.open("notes.txt", QK_OPEN_READ);
  EXPECT_EQ(again, QK_FIRST_HANDLE) << "the lowest free handle again";
  EXPECT_EQ(k.read(again, 5), "hello");
  EXPECT_EQ(k.write(again, "x"), QK_EBADF) << "opened without write access";
}

TEST(KFiles, HandlesAreNeverDescriptorNumbers) {
  Kernel k;
  k.s.put("a", "A");
  std::vector<int32_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(k.open("a", QK_OPEN_READ));
  got.push_back(k.opendir("/"));
  EXPECT_EQ(got, (std::vector<int32_t>{QK_FIRST_HANDLE, QK_FIRST_HANDLE + 1, QK_FIRST_HANDLE + 2, QK_FIRST_HANDLE + 3}));
  EXPECT_EQ(k.open_handles(), 4u);
  EXPECT_EQ(k.close(QK_FIRST_HANDLE + 1), 0);
  EXPECT_EQ(k.close(QK_FIRST_HANDLE + 3), 0) << "close ends a directory handle too";
  EXPECT_EQ(k.open_handles(), 2u);
  // Handles +1 and +3 are both free here, and the lower one must be chosen. Files and directories
  // share one sequence of numbers.
  EXPECT_EQ(k.opendir("/"), QK_FIRST_HANDLE + 1);
}

TEST(KFiles, NamesStayInsideTheRoot) {
  Kernel k;
  // The same relative path exists inside and outside the root with different text, so what a read
  // returns shows which file was reached.
  k.s.put(k.s.outside() / "secret.txt", "OUTSIDE");
  k.s.put("outside/secret.txt", "inside");
  k.s.link("up", "../outside");
  k.s.link("host", k.s.outside());
  const std::string host = (k.s.outside() / "secret.txt").string();
  struct Case {
    std::string name;
    std::string expect;  // what the file reads, or "error N"
  };
  // Climbing above the root stays at the root, including through the link "up". Absolute host
  // paths are looked up below the root and not found, a backslash does not separate directories,
  // and control characters or an overlong name are refused with their own errors.
  const Case cases[] = {
      {"/outside/secret.txt", "inside"},
      {"outside/secret.txt", "inside"},
      {"../outside/secret.txt", "inside"},
      {"/../../outside/secret.txt", "inside"},
      {"up/secret.txt", "inside"},
      {host, "error -2"},
      {"host/secret.txt", "error -2"},
      {"/etc/passwd", "error -2"},
      {"../../../../../etc/passwd", "error -2"},
      {"outside\\secret.txt", "error -2"},
      {"outside/secret.txt\n", "error -13"},
      {"\x1b[2Joutside/secret.txt", "error -13"},
      {std::string(QK_MAX_NAME + 1, 'x'), "error -22"},
  };
  for (const Case& c : cases) {
    int32_t h = k.open(c.name, QK_OPEN_READ);
    std::string got = h < 0 ? "error " + std::to_string(h) : k.read(h, 100);
    // Closing each success lets the final count of 0 show that refused names leave no handle
    // behind.
    if (h >= 0) k.close(h);
    EXPECT_EQ(got, c.expect) << "name \"" << c.name << "\"";
  }
  EXPECT_EQ(k.open_handles(), 0u);
}

TEST(KFiles, BadArgumentsAreErrorResults) {
  Kernel k;
  k.s.put("file", "0123456789");
  std::filesystem::create_directory(k.s.root() / "dir");
  int32_t file = k.open("file", QK_OPEN_READ);
  int32_t dir = k.opendir("dir");
  ASSERT_EQ(file, QK_FIRST_HANDLE);
  ASSERT_EQ(dir, QK_FIRST_HANDLE + 1);
  uint32_t buf = k.p.alloc(16);
  uint32_t rec = k.p.alloc(QK_KDIRENT_SIZE);
  uint32_t name = k.p.str("file");
  // The library's own code: mapped, but not the program's to write.
  const auto* ulib = k.p.process().module_named("ulib.mod");
  ASSERT_NE(ulib, nullptr);
  uint32_t code = ulib->base + ulib->image->entry_rva();
  // The call is stored as a function so that it runs inside the loop, in table order, with the
  // process checked straight after it.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t expect;
  };
  const Case cases[] = {
      {"read into code", [&] { return k.call50(21, {uint32_t(file), code, 4}); }, QK_EINVAL},
      {"read into the image headers", [&] { return k.call50(21, {uint32_t(file), ulib->base, 4}); }, QK_EINVAL},
      {"open of a bad name pointer", [&] { return k.call52(19, {kBadAddress, 0}); }, QK_EINVAL},
      {"open with unknown flags", [&] { return k.open("file", 4); }, QK_EINVAL},
      {"open of a directory", [&] { return k.open("dir", QK_OPEN_READ); }, QK_EISDIR},
      {"open of a missing file", [&] { return k.open("missing", QK_OPEN_WRITE); }, QK_ENOENT},
      {"open below a file", [&] { return k.open("file/x", QK_OPEN_READ); }, QK_ENOTDIR},
      {"read with a bad block", [&] { return static_cast<int32_t>(k.p.call("system_call", {21, kBadAddress})); }, QK_EINVAL},
      {"read into a bad buffer", [&] { return k.call50(21, {uint32_t(file), kBadAddress, 4}); }, QK_EINVAL},
      {"read past the buffer's memory", [&] { return k.call50(21, {uint32_t(file), buf, 0x7FFFFFF0}); }, QK_EINVAL},
      {"read of a negative count", [&] { return k.call50(21, {uint32_t(file), buf, 0xFFFFFFFF}); }, QK_EINVAL},
      {"read of an unknown handle", [&] { return k.call50(21, {99, buf, 4}); }, QK_EBADF},
      {"read of a descriptor-like number", [&] { return k.call50(21, {3, buf, 4}); }, QK_EBADF},
      {"read of a directory handle", [&] { return k.call50(21, {uint32_t(dir), buf, 4}); }, QK_EISDIR},
      {"write from a bad buffer", [&] { return k.call50(22, {1, kBadAddress, 4}); }, QK_EINVAL},
      {"write to a read-only file", [&] { return k.call50(22, {uint32_t(file), buf, 4}); }, QK_EBADF},
      {"write to the keyboard", [&] { return k.call50(22, {0, buf, 4}); }, QK_EBADF},
      {"seek from an unknown origin", [&] { return k.lseek(file, 0, 3); }, QK_EINVAL},
      {"seek before the start", [&] { return k.lseek(file, -1, QK_SEEK_SET); }, QK_EINVAL},
      {"seek of the console", [&] { return k.lseek(1, 0, QK_SEEK_SET); }, QK_EINVAL},
      {"seek of a directory", [&] { return k.lseek(dir, 0, QK_SEEK_SET); }, QK_EISDIR},
      {"close of an unknown handle", [&] { return k.close(QK_FIRST_HANDLE + 50); }, QK_EBADF},
      {"close with a bad block", [&] { return static_cast<int32_t>(k.p.call("system_call", {20, kBadAddress})); }, QK_EINVAL},
      {"rename with a bad name", [&] { return k.call50(24, {name, kBadAddress}); }, QK_EINVAL},
      {"rename of a missing file", [&] { return k.rename("missing", "x"); }, QK_ENOENT},
      {"opendir of a file", [&] { return k.opendir("file"); }, QK_ENOTDIR},
      {"opendir of a bad pointer", [&] { return k.call52(39, {kBadAddress}); }, QK_EINVAL},
      {"readdir into a bad record", [&] { return k.call52(40, {kBadAddress, uint32_t(dir)}); }, QK_EINVAL},
      {"readdir of a file handle", [&] { return k.call52(40, {rec, uint32_t(file)}); }, QK_ENOTDIR},
      {"readdir of an unknown handle", [&] { return k.call52(40, {rec, 7}); }, QK_EBADF},
      {"closedir of a file handle", [&] { return k.closedir(file); }, QK_ENOTDIR},
      {"closedir of the console", [&] { return k.closedir(1); }, QK_EBADF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expect) << c.what;
    // An error result alone is not enough: the process must also survive the bad argument.
    EXPECT_FALSE(k.p.exited()) << c.what;
  }
  // None of it disturbed the open handles.
  EXPECT_EQ(k.read(file, 4), "0123");
  EXPECT_EQ(k.open_handles(), 2u);
}

TEST(KFiles, ConsoleHandlesWriteToTheScreenAndStayOpen) {
  Kernel k;
  // Drops earlier output so that the exact comparison below sees only these writes.
  k.p.clear_console();
  EXPECT_EQ(k.write(1, "out "), 4);
  EXPECT_EQ(k.write(2, "err "), 4);
  for (int32_t h : {0, 1, 2}) EXPECT_EQ(k.close(h), 0) << "close of " << h;
  EXPECT_EQ(k.write(1, "still"), 5) << "closing the console changes nothing";
  EXPECT_EQ(k.p.console(), "out err still");
  EXPECT_EQ(k.read(1, 4), "error " + std::to_string(QK_EBADF));
  EXPECT_EQ(k.read(0, 4), "error " + std::to_string(QK_EBADF)) << "the keyboard is not read through handle 0";
  EXPECT_EQ(k.open_handles(), 0u);
}

TEST(KFiles, ReaddirFillsTheRecordInNameOrder) {
  Kernel k;
  k.s.put("zeta.txt", "12345");
  k.s.put("Alpha", "");
  k.s.put("a long file name.text", "xy");
  k.s.put("sub/inner", "not at the top");
  int32_t dir = k.opendir("/");
  ASSERT_EQ(dir, QK_FIRST_HANDLE);
  // Files made after the open are not in this listing.
  k.s.put("later", "");
  // Order follows byte values, so "Alpha" precedes "a long". The long name's short form drops the
  // spaces, keeps six letters, adds "~1" and cuts the extension to three. The info word is the
  // size for a file and 80000000 for a directory.
  EXPECT_EQ(listing(k, dir),
            "Alpha|ALPHA|00000000\n"
            "a long file name.text|ALONGF~1.TEX|00000002\n"
            "sub|SUB|80000000\n"
            "zeta.txt|ZETA.TXT|00000005\n"
            "end -2");
  uint32_t rec = k.p.alloc(QK_KDIRENT_SIZE);
  EXPECT_EQ(k.call52(40, {rec, uint32_t(dir)}), QK_ENOENT) << "the end stays the end";
  EXPECT_EQ(k.closedir(dir), 0);
  EXPECT_EQ(k.closedir(dir), QK_EBADF);
  int32_t sub = k.opendir("/sub/../sub");
  // 0000000e is 14, the length of "not at the top".
  EXPECT_EQ(listing(k, sub), "inner|INNER|0000000e\nend -2");
}

TEST(KFiles, RenameMovesWithinTheRootOnly) {
  Kernel k;
  k.s.put("a", "A");
  k.s.put("taken", "T");
  struct Case {
    std::string from, to;
    int32_t expect;
    std::string a_at;  // where "a"'s text is afterwards
  };
  // The rows depend on each other: every rename starts from where the previous rows left the file,
  // so their order can't change. After a refusal the text must still be at "c".
  const Case cases[] = {
      {"a", "b", 0, "b"},
      {"/b", "../../c", 0, "c"},
      {"c", "taken", QK_EEXIST, "c"},
      {"c", (k.s.outside() / "stolen").string(), QK_ENOENT, "c"},
      {"c", "d\x01", QK_EACCES, "c"},
      {"/", "e", QK_EINVAL, "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k.rename(c.from, c.to), c.expect) << c.from << " -> " << c.to;
    EXPECT_EQ(k.s.get(c.a_at), "A") << c.from << " -> " << c.to;
  }
  EXPECT_EQ(k.s.get("taken"), "T");
  EXPECT_EQ(k.s.get(k.s.outside() / "stolen"), "<missing>");
}

// Counts this test process's own open descriptors through Linux's /proc. The iterator's descriptor
// is included each time, so differences between two counts stay exact.
size_t host_descriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(KFiles, TheEndOfTheProcessClosesEveryHandle) {
  Kernel k;
  k.s.put("f", "x");
  size_t before = host_descriptors();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(k.open("f", QK_OPEN_READ), QK_FIRST_HANDLE + i);
  ASSERT_EQ(k.opendir("/"), QK_FIRST_HANDLE + 1000);
  EXPECT_EQ(k.open_handles(), 1001u);
  // 1000 and not 1001, because the open directory handle keeps no host descriptor.
  EXPECT_EQ(host_descriptors(), before + 1000);
  k.p.finish(0);
  ASSERT_TRUE(k.p.exited());
  EXPECT_EQ(k.open_handles(), 0u);
  EXPECT_EQ(host_descriptors(), before);
}

TEST(KFiles, AFullHandleTableRefusesWithoutTouchingTheFile) {
  Kernel k;
  k.s.put("keep", "kept");
  // Fills the table with directory handles, which hold no host descriptors, so the table's limit
  // is met and not the host's.
  for (size_t i = 0; i < QK_MAX_HANDLES; ++i) ASSERT_GE(k.opendir("/"), QK_FIRST_HANDLE) << "handle " << i;
  // The create flags matter: the refusal has to come before the file is opened, or "keep" could
  // already have been emptied.
  EXPECT_EQ(k.open("keep", QK_OPEN_CREATE | QK_OPEN_WRITE), QK_EMFILE);
  EXPECT_EQ(k.opendir("/"), QK_EMFILE);
  EXPECT_EQ(k.s.get("keep"), "kept") << "a refused create empties nothing";
  EXPECT_EQ(k.close(QK_FIRST_HANDLE + 9), 0);
  // Freeing one slot in a full table makes exactly that handle available again.
  EXPECT_EQ(k.open("keep", QK_OPEN_READ), QK_FIRST_HANDLE + 9);
}

}  // namespace
