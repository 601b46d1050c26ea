// The file and directory calls: descriptors in front of kernel handles, the
// argument blocks the kernel gets, the calls that never reach the kernel,
// directory entries, and load_file's all-or-nothing buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fake_files.h"
#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;
using quoll::test::FakeFiles;

namespace {

// Guest arguments are 32-bit words, so a negative descriptor or offset travels as its two's
// complement: u(-1) is 0xFFFFFFFF.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

struct Proc {
  GuestProcess p = GuestProcess::with_ulib();
  FakeFiles fs;
  // Installed after the library has started, so the fake sees the calls of the test and not those
  // of start-up. The handlers point at fs, so a Proc must not be copied or moved.
  Proc() { fs.install(p); }

  int32_t call(const char* fn, std::initializer_list<uint32_t> args = {}) {
    return static_cast<int32_t>(p.call(fn, args));
  }
  int32_t open(const std::string& name, int32_t flags = 0) { return call("open", {p.str(name), u(flags)}); }
  // Asks the library's own table, which answers -1 for a free number. A descriptor bound to handle
  // -1 would look the same.
  int32_t kernel_handle(int32_t fd) { return call("get_proc_fd", {p.call("get_fd_tbl"), u(fd)}); }
  size_t kernel_calls(uint32_t n) const { return p.calls(n).size(); }
};

TEST(Files, FirstOpenIsThreeWhateverTheKernelHandle) {
  // The values 0, 1 and 3 are also descriptor numbers, which shows that a kernel handle is never
  // taken for a descriptor.
  for (int32_t handle : {0, 1, 100, 3, INT32_MAX}) {
    SCOPED_TRACE(handle);
    Proc t;
    // Replaces the fake's handler for call 19, so no file has to exist and both opens below get
    // the same handle. The table accepts one handle on two descriptors.
    t.p.override_call(19, [handle](Call&) { return CallResult::of(handle); });
    EXPECT_EQ(t.open("/a.txt"), 3);
    EXPECT_EQ(t.kernel_handle(3), handle);
    EXPECT_EQ(t.open("/b.txt"), 4);
  }
}

TEST(Files, OpenPassesNameAndFlagsUnchanged) {
  Proc t;
  t.fs.files["/dir/a.txt"] = "";
  for (int32_t flags : {0, 1, 2, 3, 0x40}) {
    SCOPED_TRACE(flags);
    t.p.clear_trace();
    uint32_t name = t.p.str("/dir/a.txt");
    int32_t fd = t.call("open", {name, u(flags)});
    // The descriptors stay open from round to round, so the number rises and just its lower bound
    // is checked.
    ASSERT_GE(fd, 3);
    auto calls = t.p.calls(19);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 3u);
    EXPECT_EQ(calls[0].args[0], name) << "the program's own name, not a copy";
    EXPECT_EQ(calls[0].args[1], u(flags));
  }
}

TEST(Files, RefusedOpenGivesItsNumberBack) {
  Proc t;
  t.fs.files["/here"] = "x";
  EXPECT_EQ(t.open("/missing"), -1);
  EXPECT_EQ(t.kernel_handle(3), -1) << "descriptor 3 is free again";
  EXPECT_EQ(t.open("/here"), 3);
  // The failed open takes 4 for a moment and returns it, so the next successful one gets 4 and not
  // 5.
  EXPECT_EQ(t.open("/missing"), -1);
  EXPECT_EQ(t.open("/here"), 4);
}

TEST(Files, OpenWithoutAFreeNumberMakesNoKernelCall) {
  Proc t;
  uint32_t tbl = t.p.call("get_fd_tbl");
  // Fills the table directly, which uses up all the numbers without opening a file.
  for (int fd = 3; fd < 1024; ++fd) ASSERT_EQ(t.call("alloc_proc_fd", {tbl}), fd);
  t.p.clear_trace();
  // Flag 1 would create the file in the fake, so the -1 can come just from the full table. The
  // number is claimed before the kernel is asked; the other order would leave a kernel handle with
  // no descriptor to close it.
  EXPECT_EQ(t.open("/x", 1), -1);
  // opendir reports failure as a null pointer, not as -1.
  EXPECT_EQ(t.call("opendir", {t.p.str("/")}), 0);
  EXPECT_EQ(t.kernel_calls(19), 0u);
  EXPECT_EQ(t.kernel_calls(39), 0u);
}

TEST(Files, ConsoleDescriptorsCloseWithoutTheKernel) {
  for (int32_t fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    // A new process for each number, because the close below takes one of the console descriptors
    // away for good.
    Proc t;
    t.fs.files["/f"] = "";
    t.p.clear_trace();
    EXPECT_EQ(t.call("close", {u(fd)}), 0);
    EXPECT_EQ(t.kernel_calls(20), 0u);
    EXPECT_EQ(t.kernel_handle(fd), -1) << "freed";
    EXPECT_EQ(t.open("/f"), fd) << "the freed number is the lowest";
  }
}

TEST(Files, CloseOfNumbersThatAreNotOpen) {
  // Negative numbers count as nothing to close and give 0, while numbers without an entry give -1:
  // 3 and 5 are free in chunk 0, 1023 has no chunk and 4096 lies beyond the table.
  struct Case {
    int32_t fd;
    int32_t result;
  } const cases[] = {{-1, 0}, {INT32_MIN, 0}, {3, -1}, {5, -1}, {1023, -1}, {4096, -1}};
  Proc t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    t.p.clear_trace();
    EXPECT_EQ(t.call("close", {u(c.fd)}), c.result);
    EXPECT_EQ(t.kernel_calls(20), 0u);
  }
}

TEST(Files, CloseHandsTheKernelItsHandleAndFreesOnSuccess) {
  Proc t;
  t.fs.files["/f"] = "";
  ASSERT_EQ(t.open("/f"), 3);
  ASSERT_EQ(t.open("/f"), 4);
  // Read before the close, since afterwards the lookup gives -1.
  int32_t h4 = t.kernel_handle(4);
  EXPECT_EQ(t.call("close", {4}), 0);
  EXPECT_EQ(t.fs.handles(20), std::vector<int32_t>{h4});
  EXPECT_EQ(t.kernel_handle(4), -1);
  EXPECT_EQ(t.call("close", {4}), -1) << "closed once";
  // The second close is refused by the table, so the kernel does not hear of the handle twice.
  EXPECT_EQ(t.fs.handles(20).size(), 1u);
}

TEST(Files, RefusedCloseKeepsTheDescriptor) {
  // Success is exactly 0. Even the positive answer 1 counts as a refusal and comes back unchanged.
  for (int32_t answer : {-1, 1, -77}) {
    SCOPED_TRACE(answer);
    Proc t;
    t.fs.files["/f"] = "";
    ASSERT_EQ(t.open("/f"), 3);
    int32_t h = t.kernel_handle(3);
    t.fs.answer = [answer](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
      if (n == 20) return answer;
      return std::nullopt;
    };
    EXPECT_EQ(t.call("close", {3}), answer);
    EXPECT_EQ(t.kernel_handle(3), h) << "still in use";
    // The next open gets 4 because 3 was not given back.
    EXPECT_EQ(t.open("/f"), 4);
  }
}

// read, write and lseek: the kernel gets the bound handle in place of the
// descriptor, then the program's own words; its answer comes back unchanged.
TEST(Files, CallsOnADescriptorCarryItsKernelHandle) {
  struct Case {
    const char* fn;
    uint32_t number;
    // The second and third argument, sent on as they are. For read and write they are the buffer
    // and the size, for lseek the offset and the origin.
    uint32_t a, b;
  } const cases[] = {
      {"read", 21, 0x1000, 10},        {"read", 21, 0x2000, u(-1)},
      {"write", 22, 0x3000, 5},        {"write", 22, 0x3000, 0x7FFFFFFF},
      {"lseek", 23, u(-5), 2},         {"lseek", 23, 0, 0},
      {"lseek", 23, 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    Proc t;
    // The fake did not give out this handle 100 itself, so its handlers answer -1 before they
    // touch addresses such as 0x1000 or a size such as 0x7FFFFFFF. The hook below then turns that
    // answer into 1234.
    t.p.override_call(19, [](Call&) { return CallResult::of(100); });
    ASSERT_EQ(t.open("/f"), 3);
    t.fs.answer = [](uint32_t, const FakeFiles::Seen&) -> std::optional<int32_t> { return 1234; };
    t.fs.seen.clear();
    EXPECT_EQ(t.call(c.fn, {3, c.a, c.b}), 1234);
    ASSERT_EQ(t.fs.seen.size(), 1u);
    EXPECT_EQ(t.fs.seen[0].number, c.number);
    EXPECT_EQ(t.fs.seen[0].words, (std::vector<uint32_t>{100, c.a, c.b}));
    // file_io is the one path of all three.
    t.fs.seen.clear();
    // Takes the kernel call number first and then the same arguments as the three wrappers.
    EXPECT_EQ(t.call("file_io", {c.number, 3, c.a, c.b}), 1234);
    ASSERT_EQ(t.fs.seen.size(), 1u);
    EXPECT_EQ(t.fs.seen[0].words, (std::vector<uint32_t>{100, c.a, c.b}));
  }
}

TEST(Files, CallsOnADescriptorThatIsNotOpenFailWithoutTheKernel) {
  Proc t;
  t.fs.files["/f"] = "";
  ASSERT_EQ(t.open("/f"), 3);
  // Leaves 3 as a freed entry, which still stores its old kernel handle. The calls below must go
  // by the entry being free and not by that handle.
  ASSERT_EQ(t.call("close", {3}), 0);
  uint32_t buf = t.p.alloc(16);
  // In turn: negative, freed, not handed out yet, in a chunk that was not made, and beyond the
  // table.
  for (int32_t fd : {-1, 3, 9, 32, 5000}) {
    SCOPED_TRACE(fd);
    t.fs.seen.clear();
    EXPECT_EQ(t.call("read", {u(fd), buf, 16}), -1);
    EXPECT_EQ(t.call("write", {u(fd), buf, 16}), -1);
    EXPECT_EQ(t.call("lseek", {u(fd), 0, 2}), -1);
    // A close sent through file_io is held to the same descriptor check.
    EXPECT_EQ(t.call("file_io", {20, u(fd)}), -1);
    EXPECT_TRUE(t.fs.seen.empty());
  }
}

TEST(Files, NegativeHandleBoundIsNoHandle) {
  Proc t;
  t.p.override_call(19, [](Call&) { return CallResult::of(100); });
  ASSERT_EQ(t.open("/f"), 3);
  // The table takes a negative handle without complaint, so the refusal has to come from the calls
  // that use it.
  ASSERT_EQ(t.call("set_proc_fd", {t.p.call("get_fd_tbl"), 3, u(-4)}), 0);
  t.fs.seen.clear();
  EXPECT_EQ(t.call("read", {3, t.p.alloc(4), 4}), -1);
  EXPECT_TRUE(t.fs.seen.empty());
}

TEST(Files, NothingToMoveMakesNoCall) {
  Proc t;
  uint32_t buf = t.p.alloc(16);
  // None of 3, -1 and 777 is open here, yet the answer is 0 and not -1. A zero size or a null
  // buffer is settled before the descriptor is looked up.
  struct Case {
    const char* fn;
    int32_t fd;
    uint32_t buf, size;
  } const cases[] = {
      {"read", 3, buf, 0}, {"read", 3, 0, 10}, {"read", -1, 0, 10}, {"read", 0, buf, 0},
      {"write", 3, buf, 0}, {"write", 3, 0, 10}, {"write", 777, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " fd " + std::to_string(c.fd) + " size " + std::to_string(c.size));
    t.p.clear_trace();
    EXPECT_EQ(t.call(c.fn, {u(c.fd), c.buf, c.size}), 0);
    EXPECT_TRUE(t.fs.seen.empty());
    EXPECT_EQ(t.kernel_calls(21) + t.kernel_calls(22), 0u);
  }
}

TEST(Files, ConsoleDescriptorsReachTheKernelAsHandles0To2) {
  Proc t;
  uint32_t buf = t.p.str("hi");
  for (uint32_t fd : {0u, 1u, 2u}) {
    SCOPED_TRACE(fd);
    t.fs.seen.clear();
    // The result is left unchecked: the fake has no handles 0 to 2 and answers -1. What counts is
    // the handle that arrives.
    t.call("write", {fd, buf, 2});
    ASSERT_EQ(t.fs.seen.size(), 1u);
    EXPECT_EQ(t.fs.seen[0].words[0], fd);
  }
}

TEST(Files, RenamePassesBothNamesOrRefuses) {
  Proc t;
  uint32_t a = t.p.str("/a"), b = t.p.str("/b"), empty = t.p.str("");
  // One bad name is enough to refuse, whichever of the two it is, and an empty string is treated
  // like a null pointer.
  struct Case {
    const char* name;
    uint32_t old_name, new_name;
  } const refused[] = {
      {"null old", 0, b}, {"null new", a, 0}, {"empty old", empty, b}, {"empty new", a, empty}, {"both null", 0, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    t.p.clear_trace();
    EXPECT_EQ(t.call("rename", {c.old_name, c.new_name}), -1);
    EXPECT_EQ(t.kernel_calls(24), 0u);
  }
  // rename does not map the kernel's answer to 0 or -1, so a caller may see values such as 17.
  for (int32_t answer : {0, -2, 17}) {
    SCOPED_TRACE(answer);
    t.fs.seen.clear();
    t.fs.answer = [answer](uint32_t, const FakeFiles::Seen&) -> std::optional<int32_t> { return answer; };
    EXPECT_EQ(t.call("rename", {a, b}), answer);
    ASSERT_EQ(t.fs.seen.size(), 1u);
    EXPECT_EQ(t.fs.seen[0].number, 24u);
    // These are the program's own string addresses, so rename copies neither name.
    EXPECT_EQ(t.fs.seen[0].words, (std::vector<uint32_t>{a, b}));
  }
}

TEST(Files, RemoveNeverRemoves) {
  Proc t;
  t.fs.files["/keep"] = "data";
  for (const char* name : {"/keep", "/missing", ""}) {
    SCOPED_TRACE(name);
    t.p.clear_trace();
    EXPECT_EQ(t.call("remove", {t.p.str(name)}), -1);
    EXPECT_TRUE(t.p.trace().empty()) << "no kernel call at all";
  }
  EXPECT_EQ(t.call("remove", {0}), -1);
  EXPECT_EQ(t.fs.files["/keep"], "data");
}

// --- directories -----------------------------------------------------------

constexpr uint32_t kDirent = 6;  // the DIRENT's offset in the DIR

TEST(Files, OpendirGivesAZeroedDirOnANewDescriptor) {
  Proc t;
  t.fs.dirs["/d"] = {};
  uint32_t dir = t.call("opendir", {t.p.str("/d")});
  ASSERT_NE(dir, 0u);
  auto mallocs = t.p.calls(7);
  // The last call 7 is the one for the DIR, since start-up has asked for memory before.
  ASSERT_FALSE(mallocs.empty());
  // 6 bytes before the DIRENT, then 260 for the name, 4 for info and 17 more: 287.
  EXPECT_EQ(mallocs.back().args[0], 287u);
  EXPECT_EQ(t.p.u32(dir), 3u) << "descriptor in nHandle";
  // The 283 bytes after the descriptor word run to the end of the DIR.
  auto bytes = t.p.read(dir + 4, 283);
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << 4 + i;
  EXPECT_EQ(t.kernel_handle(3), 100) << "bound to the kernel's directory handle";
  t.fs.files["/f"] = "";
  EXPECT_EQ(t.open("/f"), 4) << "files and directories share the numbers";
}

TEST(Files, RefusedOpendirGivesItsNumberBack) {
  Proc t;
  EXPECT_EQ(t.call("opendir", {t.p.str("/none")}), 0);
  EXPECT_EQ(t.kernel_handle(3), -1);
  t.fs.files["/f"] = "";
  EXPECT_EQ(t.open("/f"), 3);
}

TEST(Files, OpendirWithoutMemoryClosesTheKernelHandle) {
  Proc t;
  t.fs.dirs["/d"] = {};
  // Set after start-up, so the table has its first chunk and the allocation that fails is the
  // DIR's. By then the kernel has already opened the directory, which is why there is a handle to
  // give back.
  t.p.override_call(7, [](Call&) { return CallResult::of(0); });
  EXPECT_EQ(t.call("opendir", {t.p.str("/d")}), 0);
  // 41 is the kernel's close for directories, and 100 is the first handle the fake gives out.
  EXPECT_EQ(t.fs.handles(41), std::vector<int32_t>{100});
  EXPECT_TRUE(t.fs.open.empty());
  EXPECT_EQ(t.kernel_handle(3), -1) << "descriptor freed";
}

TEST(Files, ReaddirHandsOutEachEntryInTheSameRecord) {
  Proc t;
  std::string long_name(260, 'n');  // fills its field without a NUL
  std::string alt_full(56, 's');
  // An entry with an empty name is handed out under its alternate name, so the second one comes
  // back as SHORT~1 and the fourth as 56 times 's'.
  t.fs.dirs["/d"] = {
      {"readme.txt", "README.TXT", 10},
      {"", "SHORT~1", 0x80000000u},
      {long_name, "", 3},
      {"", alt_full, 4},
      {"b", "", 0},
  };
  // The 260-byte name comes back with 259 characters, because the DIRENT's field is as long as the
  // kernel's and its last byte is kept for the NUL.
  struct Want {
    std::string name;
    uint32_t info;
  } const want[] = {
      {"readme.txt", 10}, {"SHORT~1", 0x80000000u}, {std::string(259, 'n'), 3}, {alt_full, 4}, {"b", 0},
  };
  uint32_t dir = t.call("opendir", {t.p.str("/d")});
  ASSERT_NE(dir, 0u);
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    uint32_t ent = t.call("readdir", {dir});
    // The address is the same after each call, so a program must copy an entry before it asks for
    // the next one.
    ASSERT_EQ(ent, dir + kDirent);
    // The limit of 300 lies past the 260-byte field, so a missing NUL would show up as extra
    // characters from the bytes behind it.
    EXPECT_EQ(t.p.read_str(ent, 300), w.name);
    EXPECT_EQ(t.p.u32(ent + 260), w.info);
    auto tail = t.p.read(ent + 264, 17);
    for (auto b : tail) EXPECT_EQ(b, 0);
    // The descriptor word sits in front of the record, and filling the record must not disturb it.
    EXPECT_EQ(t.p.u32(dir), 3u);
  }
  // The last entry stays in the DIR at the end of the list, so a pointer from the previous readdir
  // still shows it.
  auto before = t.p.read(dir, 287);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t.call("readdir", {dir}), 0) << "after the last entry";
    EXPECT_EQ(t.p.read(dir, 287), before) << "DIR unchanged at the end";
  }
  // This covers the two calls past the end as well: they reach the kernel, and it is the kernel
  // that reports the end.
  for (int32_t h : t.fs.handles(40)) EXPECT_EQ(h, t.kernel_handle(3));
}

TEST(Files, ReaddirArgumentsReachTheKernel) {
  Proc t;
  t.fs.dirs["/d"] = {{"x", "", 0}};
  // Handle 0 is the edge case: a check for "not zero" in place of "not negative" would refuse it.
  t.p.override_call(39, [](Call&) { return CallResult::of(0); });
  // Call 39 no longer reaches the fake, so the handle must be entered by hand for call 40 to find
  // its directory.
  t.fs.open[0] = {"/d", 0, true, 0};
  uint32_t dir = t.call("opendir", {t.p.str("/d")});
  ASSERT_NE(dir, 0u);
  t.p.clear_trace();
  ASSERT_NE(t.call("readdir", {dir}), 0) << "kernel handle 0 is a handle";
  auto calls = t.p.calls(40);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 3u);
  EXPECT_EQ(calls[0].args[1], 0u);
  EXPECT_NE(calls[0].args[0], dir + kDirent) << "the kernel fills a record of readdir's own";
}

TEST(Files, ReaddirAndClosedirOfADirThatIsNotOpen) {
  Proc t;
  t.fs.dirs["/d"] = {{"x", "", 0}};
  uint32_t dir = t.call("opendir", {t.p.str("/d")});
  ASSERT_NE(dir, 0u);
  // A DIR naming descriptors without an entry or with a negative handle.
  uint32_t fake = t.p.alloc(287);
  for (int32_t fd : {-1, 4, 40, 2000}) {
    SCOPED_TRACE(fd);
    t.p.set_u32(fake, u(fd));
    t.fs.seen.clear();
    EXPECT_EQ(t.call("readdir", {fake}), 0);
    EXPECT_EQ(t.call("closedir", {fake}), -1);
    EXPECT_TRUE(t.fs.seen.empty());
  }
  // The DIR itself is a real one here, and its descriptor is in use but bound to a negative
  // handle.
  ASSERT_EQ(t.call("set_proc_fd", {t.p.call("get_fd_tbl"), 3, u(-1)}), 0);
  t.fs.seen.clear();
  EXPECT_EQ(t.call("readdir", {dir}), 0);
  EXPECT_TRUE(t.fs.seen.empty());
  EXPECT_EQ(t.call("readdir", {0}), 0);
  EXPECT_EQ(t.call("closedir", {0}), -1);
}

TEST(Files, ClosedirReleasesEverythingWhateverTheKernelSays) {
  // The fake drops its handle in both rounds; just the number the library sees differs.
  for (int32_t answer : {0, -1}) {
    SCOPED_TRACE(answer);
    Proc t;
    t.fs.dirs["/d"] = {};
    uint32_t dir = t.call("opendir", {t.p.str("/d")});
    ASSERT_NE(dir, 0u);
    int32_t h = t.kernel_handle(3);
    t.fs.answer = [answer](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
      if (n == 41) return answer;
      return std::nullopt;
    };
    t.p.clear_trace();
    // The result is 0 even when the kernel says -1, and the DIR and descriptor are gone then too,
    // so a program has no second try.
    EXPECT_EQ(t.call("closedir", {dir}), 0);
    EXPECT_EQ(t.fs.handles(41), std::vector<int32_t>{h});
    EXPECT_EQ(t.kernel_calls(20), 0u) << "directories close with call 41";
    auto frees = t.p.calls(8);
    ASSERT_EQ(frees.size(), 1u);
    // The address opendir returned is the start of the allocation, so it can be released as it is.
    EXPECT_EQ(frees[0].args[0], dir);
    EXPECT_EQ(t.kernel_handle(3), -1);
  }
}

// --- load_file -------------------------------------------------------------

TEST(Files, LoadFileHandsBackTheWholeFileOrNothing) {
  // The size is stored as soon as the length is known. A missing file leaves the old 0x1234, while
  // a failure after that leaves the real length, such as 6 for a short read. A caller must go by
  // the returned pointer and not by the size.
  struct Case {
    const char* name;
    bool exists;
    std::string data;
    bool no_memory;
    // Any count other than the exact length fails the load. For 6 bytes that means 2, -1 and also
    // 7.
    std::optional<int32_t> read_answer;  // replaces the kernel's answer to the read
    bool loaded;
    int32_t size_after;  // what *pSize holds afterwards
  } const cases[] = {
      {"whole file", true, "hello\r\nworld", false, {}, true, 12},
      {"one byte", true, "x", false, {}, true, 1},
      {"missing file", false, "", false, {}, false, 0x1234},
      {"empty file", true, "", false, {}, false, 0},
      {"no memory", true, "abc", true, {}, false, 3},
      {"short read", true, "abcdef", false, 2, false, 6},
      {"failed read", true, "abcdef", false, -1, false, 6},
      {"read claims more", true, "abcdef", false, 7, false, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc t;
    if (c.exists) t.fs.files["/f"] = c.data;
    // Set after the process has started, so the table already has its chunk and the open still
    // works.
    if (c.no_memory) t.p.override_call(7, [](Call&) { return CallResult::of(0); });
    if (c.read_answer) {
      int32_t r = *c.read_answer;
      t.fs.answer = [r](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
        if (n == 21) return r;
        return std::nullopt;
      };
    }
    uint32_t size = t.p.alloc(4);
    // A marker value that none of the files has as its length, so an untouched size can be told
    // from a stored one.
    t.p.set_u32(size, 0x1234);
    t.p.clear_trace();
    uint32_t buf = t.call("load_file", {t.p.str("/f"), size});
    EXPECT_EQ(static_cast<int32_t>(t.p.u32(size)), c.size_after);
    // The file is closed on the failing paths as well, including a read that went wrong halfway.
    EXPECT_TRUE(t.fs.open.empty()) << "file closed again";
    EXPECT_EQ(t.kernel_handle(3), -1) << "descriptor freed";
    if (c.loaded) {
      ASSERT_NE(buf, 0u);
      auto bytes = t.p.read(buf, c.data.size());
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.data);
      auto mallocs = t.p.calls(7);
      ASSERT_EQ(mallocs.size(), 1u);
      // No room is added for a NUL, so the buffer must not be used as a C string.
      EXPECT_EQ(mallocs[0].args[0], c.data.size()) << "exactly the file's bytes";
      EXPECT_TRUE(t.p.calls(8).empty());
    } else {
      EXPECT_EQ(buf, 0u);
      // Any buffer that was made is released again.
      auto mallocs = t.p.calls(7);
      auto frees = t.p.calls(8);
      // A request the kernel refused has nothing to release, so a call 8 is expected just after
      // one that succeeded.
      if (!mallocs.empty() && mallocs[0].result != 0) {
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].args[0], static_cast<uint32_t>(mallocs[0].result));
      } else {
        EXPECT_TRUE(frees.empty());
      }
    }
  }
}

TEST(Files, LoadFileReadsFromTheStartWithFlags0) {
  Proc t;
  t.fs.files["/f"] = "0123456789";
  uint32_t size = t.p.alloc(4);
  ASSERT_NE(t.call("load_file", {t.p.str("/f"), size}), 0);
  auto opens = t.p.calls(19);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].args[1], 0u);
  // Pairs of offset and origin. The handle in word 0 is left out, since other tests cover it.
  std::vector<std::vector<uint32_t>> seeks;
  for (auto& s : t.fs.seen)
    if (s.number == 23) seeks.push_back({s.words[1], s.words[2]});
  // Seeking to the end yields the file's length. Without the second seek the read would start
  // there and get nothing.
  EXPECT_EQ(seeks, (std::vector<std::vector<uint32_t>>{{0, 2}, {0, 0}})) << "to the end, then back";
}


// --- on the stand-in kernel's sandbox --------------------------------------

namespace sandbox {

using quoll::test::HostDir;

struct Real {
  // Declared before p, because members are built in order and destroyed in reverse. The directory
  // exists when the process takes its options and is removed after the process is gone.
  HostDir dir;
  GuestProcess p = GuestProcess::with_ulib(dir.options());
  int32_t call(const char* fn, std::initializer_list<uint32_t> args = {}) {
    return static_cast<int32_t>(p.call(fn, args));
  }
};

TEST(Files, SandboxWriteSeekReadRename) {
  Real t;
  const std::string text = "line one\r\nline two\r\n";
  int32_t fd = t.call("open", {t.p.str("/notes.txt"), 3});
  ASSERT_EQ(fd, 3);
  EXPECT_GE(t.call("get_proc_fd", {t.p.call("get_fd_tbl"), 3}), 100) << "the kernel's handles are not descriptors";
  // Each of the two lines has 8 characters and \r\n, which makes 20 bytes.
  EXPECT_EQ(t.call("write", {3, t.p.str(text), u(static_cast<int32_t>(text.size()))}), 20);
  EXPECT_EQ(t.call("lseek", {3, 0, 2}), 20);
  EXPECT_EQ(t.call("lseek", {3, 5, 0}), 5);
  uint32_t buf = t.p.alloc(32);
  // 32 bytes are wanted, but from position 5 there are 20 - 5 = 15 left.
  EXPECT_EQ(t.call("read", {3, buf, 32}), 15);
  EXPECT_EQ(t.p.read_str(buf, 15).substr(0, 15), text.substr(5));
  EXPECT_EQ(t.call("close", {3}), 0);
  // The host file holds the same bytes, with \r\n not translated on the way.
  EXPECT_EQ(t.dir.get("notes.txt"), text);

  EXPECT_EQ(t.call("rename", {t.p.str("/notes.txt"), t.p.str("/kept.txt")}), 0);
  EXPECT_EQ(t.call("open", {t.p.str("/notes.txt"), 0}), -1);
  EXPECT_EQ(t.call("remove", {t.p.str("/kept.txt")}), -1);
  EXPECT_EQ(t.dir.get("kept.txt"), text) << "remove leaves the file";

  uint32_t size = t.p.alloc(4);
  uint32_t loaded = t.p.call("load_file", {t.p.str("/kept.txt"), size});
  ASSERT_NE(loaded, 0u);
  EXPECT_EQ(t.p.u32(size), 20u);
  auto bytes = t.p.read(loaded, 20);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
}

TEST(Files, SandboxRefusalsFreeTheirNumbers) {
  Real t;
  t.dir.put("a.txt", "a");
  struct Case {
    const char* name;
    // Each row is refused for a reason of its own: no such file, a directory, the flag 0x100, and
    // a path that leads above the root.
    int32_t flags;
  } const cases[] = {{"/missing.txt", 0}, {"/", 0}, {"/a.txt", 0x100}, {"/../../etc/passwd", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.call("open", {t.p.str(c.name), u(c.flags)}), -1);
    EXPECT_EQ(t.call("opendir", {t.p.str("/a.txt")}), 0);
  }
  // Eight refusals came before this, so a number lost in any of them would make the result higher
  // than 3.
  EXPECT_EQ(t.call("open", {t.p.str("/a.txt"), 0}), 3);
}

TEST(Files, SandboxListsADirectory) {
  Real t;
  t.dir.put("b.txt", "bbb");
  t.dir.put("a long file name.text", "12345");
  std::filesystem::create_directory(t.dir.path / "sub");
  uint32_t dir = t.p.call("opendir", {t.p.str("/")});
  ASSERT_NE(dir, 0u);
  std::vector<std::pair<std::string, uint32_t>> got;
  // The bound keeps the test from hanging if readdir does not come to an end.
  for (int i = 0; i < 10; ++i) {
    uint32_t ent = t.p.call("readdir", {dir});
    if (ent == 0) break;
    EXPECT_EQ(ent, dir + kDirent);
    got.push_back({t.p.read_str(ent, 260), t.p.u32(ent + 260)});
  }
  // The entries come sorted by name, although b.txt was made first. The number is the size for a
  // file and 0x80000000 for a directory.
  std::vector<std::pair<std::string, uint32_t>> want = {
      {"a long file name.text", 5}, {"b.txt", 3}, {"sub", 0x80000000u}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(t.call("closedir", {dir}), 0);
  EXPECT_EQ(t.call("get_proc_fd", {t.p.call("get_fd_tbl"), 3}), -1);
}

// Every descriptor left open is closed by the library at exit, each with
// the kernel handle it was bound to.
TEST(Files, ThousandFilesOpenAtOnceAndExitClosesEveryOne) {
  Real t;
  t.dir.put("f", "x");
  std::vector<int32_t> closed;
  // Only watches: returning no value lets the call go on to the sandbox, which does the close and
  // gives the result checked at the end.
  t.p.override_call(20, [&](Call& c) -> std::optional<CallResult> {
    // Word 0 is the address of the argument block, and the block's first word is the kernel
    // handle.
    closed.push_back(static_cast<int32_t>(c.memory().read32(c.word(0))));
    return std::nullopt;
  });
  uint32_t tbl = t.p.call("get_fd_tbl");
  uint32_t name = t.p.str("/f");
  std::vector<int32_t> handles;
  for (int32_t i = 0; i < 1000; ++i) {
    // Descriptors 3 to 1002, spread over 32 chunks, so new chunks are made along the way.
    ASSERT_EQ(t.call("open", {name, 0}), 3 + i);
    handles.push_back(t.call("get_proc_fd", {tbl, u(3 + i)}));
  }
  uint32_t dir = t.p.call("opendir", {t.p.str("/")});
  ASSERT_NE(dir, 0u);
  // The directory comes after 1000 files and so has descriptor 3 + 1000.
  handles.push_back(t.call("get_proc_fd", {tbl, 1003}));
  EXPECT_TRUE(closed.empty());
  t.p.clear_trace();
  // Ends the guest with exit code 5 and gets the same code back. The closes happen inside this
  // call.
  EXPECT_EQ(t.p.finish(5), 5);
  // Both lists are sorted because the test asks for the same set of handles, whatever order the
  // exit closes them in.
  std::vector<int32_t> sorted_closed = closed, sorted_handles = handles;
  std::sort(sorted_closed.begin(), sorted_closed.end());
  std::sort(sorted_handles.begin(), sorted_handles.end());
  // Equal neighbours in a sorted list are duplicates, so finding none shows the handles differ.
  // Without this, two closes of one shared handle would pass the comparison below.
  EXPECT_EQ(std::adjacent_find(sorted_handles.begin(), sorted_handles.end()), sorted_handles.end())
      << "every open got its own kernel handle";
  EXPECT_EQ(sorted_closed, sorted_handles) << "each handle closed once, the directory's with call 20 too";
  for (auto& e : t.p.calls(20)) EXPECT_EQ(e.result, 0) << "the kernel accepted every close";
}

}  // namespace sandbox

}  // namespace
