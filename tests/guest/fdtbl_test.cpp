// The descriptor table: lowest free number first, chunks of 32 made only
// when every chunk is full and kept until teardown, lookups that refuse
// numbers without an entry, and the teardown that closes what is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_files.h"
#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;
using quoll::test::FakeFiles;

namespace {

constexpr uint32_t kNull = 0;

// A view of an FD_TBL in guest memory.
struct Table {
  GuestProcess& p;
  uint32_t at;

  // Puts the table's address before the other arguments and reads the result as signed, so a
  // refusal compares equal to -1.
  int32_t call(const char* fn, std::initializer_list<uint32_t> more = {}) {
    std::vector<uint32_t> args{at};
    args.insert(args.end(), more.begin(), more.end());
    return static_cast<int32_t>(p.call(fn, args));
  }
  int32_t alloc() { return call("alloc_proc_fd"); }
  int32_t free(int32_t fd) { return call("free_proc_fd", {static_cast<uint32_t>(fd)}); }
  int32_t get(int32_t fd) { return call("get_proc_fd", {static_cast<uint32_t>(fd)}); }
  int32_t set(int32_t fd, int32_t h) { return call("set_proc_fd", {static_cast<uint32_t>(fd), static_cast<uint32_t>(h)}); }
  uint32_t ptr(int32_t fd) { return static_cast<uint32_t>(call("get_proc_fd_ptr", {static_cast<uint32_t>(fd)})); }
  // This and the accessors below read guest memory directly, so they check the library's functions
  // without relying on them.
  int32_t chunks() const { return static_cast<int32_t>(p.u32(at)); }
  uint32_t slot(int k) const { return p.u32(at + 4 + 4 * k); }
  // Reads through the slot, so chunk k must exist.
  int32_t used(int k) const { return static_cast<int32_t>(p.u32(slot(k))); }
  // A chunk is a count word followed by 32 entries of 8 bytes. Descriptor 37 is entry 5 of chunk
  // 1, at slot(1) + 4 + 40.
  uint32_t entry(int32_t fd) const { return slot(fd >> 5) + 4 + 8 * (fd & 31); }
};

// A table in scratch memory, filled with garbage first so that set-up has
// to clear it.
Table fresh_table(GuestProcess& p) {
  // The 132 bytes are the chunk count and 32 slots of 4 bytes.
  Table t{p, p.alloc(132, 0xCC)};
  EXPECT_EQ(t.call("init_fd_tbl"), 0);
  return t;
}

TEST(FdTbl, FreshTableHoldsTheConsoleDescriptors) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  EXPECT_EQ(t.chunks(), 1);
  ASSERT_NE(t.slot(0), kNull);
  for (int k = 1; k < 32; ++k) EXPECT_EQ(t.slot(k), kNull) << "slot " << k;
  EXPECT_EQ(t.used(0), 3);
  for (int fd = 0; fd < 3; ++fd) {
    // Set-up binds 0, 1 and 2 to the kernel handles of the same number.
    EXPECT_EQ(t.get(fd), fd) << "descriptor " << fd;
    EXPECT_EQ(t.ptr(fd), t.entry(fd)) << "descriptor " << fd;
  }
  EXPECT_EQ(t.alloc(), 3);
}

// Descriptors 0..fill_to-1 in use, then `freed` given back; the following
// allocations must return `next` in order.
struct LowestCase {
  const char* name;
  // At least 3, since set-up already takes 0 to 2.
  int fill_to;
  std::vector<int> freed;
  std::vector<int> next;
  // Counted after the allocations in next, which may themselves add a chunk: 64 numbers fill two
  // chunks, so handing out 64 makes the third.
  int chunks_after;
};

TEST(FdTbl, HandsOutTheLowestFreeNumber) {
  const LowestCase cases[] = {
      {"descriptor 1 freed", 3, {1}, {1, 3}, 1},
      {"first chunk full", 32, {}, {32, 33}, 2},
      {"5 freed with two chunks", 40, {5}, {5, 40}, 2},
      {"holes in both chunks", 70, {40, 7, 69}, {7, 40, 69, 70}, 3},
      {"a whole chunk freed", 64, {32, 33, 63}, {32, 33, 63, 64}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestProcess p = GuestProcess::with_ulib();
    Table t = fresh_table(p);
    for (int fd = 3; fd < c.fill_to; ++fd) ASSERT_EQ(t.alloc(), fd);
    for (int fd : c.freed) ASSERT_EQ(t.free(fd), 0) << "free " << fd;
    for (int fd : c.next) EXPECT_EQ(t.alloc(), fd);
    EXPECT_EQ(t.chunks(), c.chunks_after);
  }
}

TEST(FdTbl, ChunksStayWhenTheyEmpty) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  for (int fd = 3; fd < 64; ++fd) ASSERT_EQ(t.alloc(), fd);
  uint32_t second = t.slot(1);
  for (int fd = 32; fd < 64; ++fd) ASSERT_EQ(t.free(fd), 0);
  EXPECT_EQ(t.chunks(), 2);
  EXPECT_EQ(t.slot(1), second);
  EXPECT_EQ(t.used(1), 0);
  // Kernel call 7 asks for memory, so with the trace cleared here an empty list of calls 7 means
  // the next allocation made no chunk.
  p.clear_trace();
  EXPECT_EQ(t.alloc(), 32);
  EXPECT_TRUE(p.calls(7).empty()) << "the empty chunk is used again, no new one is made";
}

TEST(FdTbl, AllNumbersInUseRefusesAndChangesNothing) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  // 32 slots of 32 entries give 1024 numbers, of which set-up took three.
  for (int fd = 3; fd < 1024; ++fd) ASSERT_EQ(t.alloc(), fd);
  EXPECT_EQ(t.chunks(), 32);
  p.clear_trace();
  EXPECT_EQ(t.alloc(), -1);
  // Called directly as well, because the -1 above does not show what the chunk maker itself
  // answers when the slots run out.
  EXPECT_EQ(t.call("alloc_new_fd_chunk"), 0) << "no slot left for a chunk";
  EXPECT_TRUE(p.calls(7).empty()) << "no memory asked for";
  EXPECT_EQ(t.chunks(), 32);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(t.used(k), 32) << "slot " << k;
  // Every freed number comes back, and only that one.
  ASSERT_EQ(t.free(517), 0);
  // 517 is entry 5 of chunk 16, so the search has to pass 16 full chunks to find it.
  EXPECT_EQ(t.alloc(), 517);
  EXPECT_EQ(t.alloc(), -1);
}

TEST(FdTbl, NumbersWithoutAnEntryAreRefused) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  ASSERT_EQ(t.alloc(), 3);
  ASSERT_EQ(t.alloc(), 4);
  ASSERT_EQ(t.free(4), 0);
  // Just chunk 0 exists here. 32 and 1023 fall on the empty slots 1 and 31, 1024 on an index past
  // the 32 slots, and 4 and 5 on unused entries of the chunk that exists.
  struct Case {
    const char* name;
    int32_t fd;
  } const cases[] = {
      {"negative", -1}, {"most negative", INT32_MIN}, {"first number beyond the chunks", 32},
      {"last number", 1023}, {"beyond every slot", 1024}, {"freed", 4}, {"never handed out", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.get(c.fd), -1);
    EXPECT_EQ(t.ptr(c.fd), kNull);
    EXPECT_EQ(t.set(c.fd, 9), -1);
    EXPECT_EQ(t.free(c.fd), -1);
    // Descriptors 0 to 3 are in use, and a refused free must not lower that count.
    EXPECT_EQ(t.used(0), 4) << "nothing changed";
  }
  // The number freed above stays free: it is the next one handed out.
  EXPECT_EQ(t.alloc(), 4);
}

TEST(FdTbl, FreedTwiceIsFreedOnce) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  ASSERT_EQ(t.alloc(), 3);
  EXPECT_EQ(t.free(3), 0);
  EXPECT_EQ(t.used(0), 3);
  EXPECT_EQ(t.free(3), -1);
  EXPECT_EQ(t.used(0), 3) << "the count drops once";
}

TEST(FdTbl, BindsAnyKernelHandle) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  ASSERT_EQ(t.alloc(), 3);
  // The table stores a handle as given, negatives included, so a negative result from get_proc_fd
  // can be the bound value and not a missing entry.
  for (int32_t h : {0, 100, -5, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(t.set(3, h), 0);
    EXPECT_EQ(t.get(3), h);
    EXPECT_EQ(static_cast<int32_t>(p.u32(t.ptr(3) + 4)), h);
  }
  // Freeing keeps the stored handle; a new allocation leaves it to its caller.
  ASSERT_EQ(t.set(3, 77), 0);
  ASSERT_EQ(t.free(3), 0);
  // The address is computed by entry because get_proc_fd_ptr refuses a freed number.
  EXPECT_EQ(p.u32(t.entry(3) + 4), 77u);
  ASSERT_EQ(t.alloc(), 3);
  // A caller must therefore bind a handle before it uses a new descriptor, or it would reach the
  // one its predecessor left behind.
  EXPECT_EQ(t.get(3), 77);
}

TEST(FdTbl, SetUpWithoutMemoryLeavesNoDescriptorsAndTriesAgain) {
  GuestProcess p = GuestProcess::with_ulib();
  // Call 7 answering 0 makes the chunk allocation fail. Set-up still returns 0 then, so its result
  // does not tell whether descriptors exist.
  p.override_call(7, [](Call&) { return CallResult::of(0); });
  Table t{p, p.alloc(132, 0xCC)};
  EXPECT_EQ(t.call("init_fd_tbl"), 0);
  EXPECT_EQ(t.chunks(), 0);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(t.slot(k), kNull) << "slot " << k;
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(t.get(fd), -1) << "descriptor " << fd;
  EXPECT_EQ(t.alloc(), -1);
  EXPECT_EQ(t.chunks(), 0);
  p.clear_overrides();
  // Set-up does not run again here, so nothing reserves 0 to 2 and the lowest free number is 0.
  EXPECT_EQ(t.alloc(), 0) << "the console descriptors were never made";
  EXPECT_EQ(t.chunks(), 1);
}

TEST(FdTbl, NewChunksAreZeroedAndFromTheHeap) {
  GuestProcess p = GuestProcess::with_ulib();
  Table t = fresh_table(p);
  for (int fd = 3; fd < 32; ++fd) ASSERT_EQ(t.alloc(), fd);
  p.clear_trace();
  ASSERT_EQ(t.alloc(), 32);
  auto mallocs = p.calls(7);
  ASSERT_EQ(mallocs.size(), 1u);
  // 4 + 32 * 8 = 260.
  EXPECT_EQ(mallocs[0].args[0], 260u) << "a count and 32 entries of two words";
  EXPECT_EQ(static_cast<uint32_t>(mallocs[0].result), t.slot(1));
  EXPECT_EQ(t.used(1), 1);
  // Starts at 33 because 32 has just been handed out and its entry is in use.
  for (int fd = 33; fd < 64; ++fd) {
    EXPECT_EQ(p.u32(t.entry(fd)), 0u) << "descriptor " << fd;
    EXPECT_EQ(p.u32(t.entry(fd) + 4), 0u) << "descriptor " << fd;
  }
}

TEST(FdTbl, ProcessTableIsTheUserAreasFirstField) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t uarea = p.call("get_uarea");
  ASSERT_NE(uarea, 0u);
  EXPECT_EQ(p.call("get_fd_tbl"), uarea);
  Table t{p, uarea};
  EXPECT_EQ(t.chunks(), 1) << "set up at start";
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(t.get(fd), fd);
}

TEST(FdTbl, NoUserAreaNoTable) {
  GuestProcess p = GuestProcess::with_ulib();
  // Kernel call 54 fills a block in the caller's memory; three zero words leave the library
  // without a user area address.
  p.override_call(54, [](Call& c) {
    for (int i = 0; i < 3; ++i) c.memory().write32(c.word(0) + 4 * i, 0);
    return CallResult::of(0);
  });
  EXPECT_EQ(p.call("get_fd_tbl"), 0u);
}

// Teardown closes through close(): descriptors above 2 reach the kernel,
// 0 to 2 do not; every chunk goes back to the heap.
TEST(FdTbl, TeardownClosesWhatIsOpenAndReleasesEveryChunk) {
  struct Case {
    const char* name;
    // Must be in ascending order: the last one sets how many files are opened, and the closes are
    // expected in this order.
    std::vector<int> open;        // descriptors left open above 2
    int32_t close_answer;         // what the kernel says to every close
  } const cases[] = {
      {"descriptor 7", {7}, 0},
      {"descriptors in three chunks", {3, 31, 32, 95}, 0},
      {"kernel refuses every close", {4, 40}, -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestProcess p = GuestProcess::with_ulib();
    FakeFiles fs;
    fs.files["/f"] = "x";
    fs.install(p);
    fs.answer = [&](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
      if (n == 20) return c.close_answer;
      return std::nullopt;
    };
    // open and close work on the process's own table, so one in scratch memory would not do here.
    Table t{p, p.call("get_fd_tbl")};
    int top = c.open.back();
    std::vector<int32_t> handle_of(top + 1, -1);
    for (int fd = 3; fd <= top; ++fd) {
      ASSERT_EQ(static_cast<int32_t>(p.call("open", {p.str("/f"), 0})), fd);
      handle_of[fd] = t.get(fd);
    }
    for (int fd = 3; fd <= top; ++fd) {
      if (std::find(c.open.begin(), c.open.end(), fd) == c.open.end()) {
        // Freed in the table alone, so the kernel still holds these handles. A teardown that
        // closed them too would show extra handles in the calls 20.
        ASSERT_EQ(t.free(fd), 0);
      }
    }
    std::vector<uint32_t> chunks;
    // Noted before the teardown, which clears the slots.
    for (int k = 0; k < t.chunks(); ++k) chunks.push_back(t.slot(k));
    p.clear_trace();
    fs.seen.clear();

    // A refused close normally keeps its descriptor in use, but here it must neither change the
    // result nor keep a chunk from being released.
    EXPECT_EQ(t.call("close_fd_tbl"), 0);

    std::vector<int32_t> want;
    for (int fd : c.open) want.push_back(handle_of[fd]);
    EXPECT_EQ(fs.handles(20), want) << "closed through the kernel, in order, once each";
    std::vector<uint32_t> freed;
    // Kernel call 8 releases memory, and its first argument is the address.
    for (auto& e : p.calls(8)) freed.push_back(e.args[0]);
    EXPECT_EQ(freed, chunks) << "every chunk released";
    for (int k = 0; k < 32; ++k) EXPECT_EQ(t.slot(k), kNull) << "slot " << k;
    EXPECT_EQ(t.chunks(), 0);
    // The emptied table is safe to look at.
    EXPECT_EQ(t.get(0), -1);
  }
}

}  // namespace
