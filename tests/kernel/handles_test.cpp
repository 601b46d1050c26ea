// The handle table of a process: file handles from QK_FIRST_HANDLE, lowest
// free first, the right kind for each use, a cap, and every host descriptor
// closed when the table goes; object handles from 1, never given twice, and
// never a number a file holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "../fs/scratch.h"
#include "kernel/handles.h"

namespace {

using quoll::fs::DirEntry;
using quoll::fs::Error;
using quoll::fs::File;
using quoll::fs::Listing;
using quoll::kernel::Handle;
using quoll::kernel::HandleTable;
using quoll::fs::Sandbox;
using quoll::fs::testing::Scratch;

// Checks which numbers a handle table gives out, what it finds under them and what it owns, using
// real host files. The fixture writes a ten-digit file into a scratch directory and opens a
// sandbox on it; tests move files from digits() and in-memory listings from two_entries() into a
// HandleTable and look them up by number. Files and listings share one range of numbers while
// objects count from 1, and the last test drives the two ranges into each other.
struct Opened : ::testing::Test {
  Scratch s;
  // Optional because the sandbox is opened in the constructor body, after the file is in place.
  // Being declared after the scratch directory, it is destroyed before it.
  std::optional<Sandbox> box;
  Opened() {
    s.put("digits", "0123456789");
    auto b = Sandbox::open(s.root().string());
    // Throws because the ASSERT macros cannot be used in a constructor.
    if (!b) throw std::runtime_error("the scratch root does not open");
    box.emplace(std::move(*b));
  }
  // Each call opens the file anew, so the result has its own position, starting at the first
  // digit.
  File digits() {
    auto f = box->open_file("digits", QK_OPEN_READ);
    if (!f) throw std::runtime_error("digits does not open");
    return std::move(*f);
  }
  static size_t host_descriptors() {
    size_t n = 0;
    // The iterator's own descriptor is counted too. It is there in every count, so differences
    // between two counts stay exact.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }
};

Listing two_entries() {
  Listing l;
  l.entries.resize(2);
  l.entries[0].name = "first";
  l.entries[1].name = "second";
  return l;
}

std::string read_some(File& f, size_t n) {
  std::string s(n, '\0');
  auto r = f.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  if (!r) return "<error>";
  // Cut to what was really read, so a short read gives a shorter string and not one padded with
  // zero bytes.
  s.resize(*r);
  return s;
}

TEST_F(Opened, HandlesStartAtTheFirstHandleAndReuseTheLowestFree) {
  HandleTable t;
  EXPECT_EQ(*t.add(digits()), QK_FIRST_HANDLE);
  EXPECT_EQ(*t.add(two_entries()), QK_FIRST_HANDLE + 1);
  EXPECT_EQ(*t.add(digits()), QK_FIRST_HANDLE + 2);
  ASSERT_TRUE(t.close(QK_FIRST_HANDLE));
  ASSERT_TRUE(t.close(QK_FIRST_HANDLE + 2));
  // The first and third numbers are free and the second is still held, so the next two handles
  // fill the gaps in rising order.
  EXPECT_EQ(*t.add(digits()), QK_FIRST_HANDLE);
  EXPECT_EQ(*t.add(digits()), QK_FIRST_HANDLE + 2);
  EXPECT_EQ(t.open_count(), 3u);
}

TEST_F(Opened, EachHandleServesItsOwnKind) {
  HandleTable t;
  int32_t file = *t.add(digits());
  int32_t dir = *t.add(two_entries());
  struct Case {
    const char* what;
    int32_t handle;
    // Empty means that the lookup must succeed; otherwise it holds the error the lookup must give.
    std::optional<Error> as_file, as_listing;
  };
  const Case cases[] = {
      {"a file", file, std::nullopt, Error::NotDir},
      {"a listing", dir, Error::IsDir, std::nullopt},
      {"a console handle", 1, Error::BadHandle, Error::BadHandle},
      {"below the first handle", QK_FIRST_HANDLE - 1, Error::BadHandle, Error::BadHandle},
      {"a negative handle", -1, Error::BadHandle, Error::BadHandle},
      {"not given out", QK_FIRST_HANDLE + 2, Error::BadHandle, Error::BadHandle},
  };
  for (const Case& c : cases) {
    auto f = t.file(c.handle);
    auto l = t.listing(c.handle);
    EXPECT_EQ(f.ok(), !c.as_file) << c.what;
    if (c.as_file && !f.ok()) {
      EXPECT_EQ(f.error(), *c.as_file) << c.what;
    }
    EXPECT_EQ(l.ok(), !c.as_listing) << c.what;
    if (c.as_listing && !l.ok()) {
      EXPECT_EQ(l.error(), *c.as_listing) << c.what;
    }
  }
  ASSERT_TRUE(t.close(dir));
  auto again = t.close(dir);
  ASSERT_FALSE(again) << "a handle closes once";
  EXPECT_EQ(again.error(), Error::BadHandle);
}

TEST_F(Opened, AFullTableRefusesUntilOneCloses) {
  HandleTable t;
  // Listings fill the table without using up host descriptors.
  for (size_t i = 0; i < HandleTable::kMax; ++i) ASSERT_TRUE(t.add(Listing{})) << "handle " << i;
  EXPECT_TRUE(t.full());
  auto refused = t.add(digits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::TooMany);
  ASSERT_TRUE(t.close(QK_FIRST_HANDLE + 7));
  // Only one number is free, so the new file must get exactly that one.
  EXPECT_EQ(*t.add(digits()), QK_FIRST_HANDLE + 7);
}

TEST_F(Opened, DroppingTheTableClosesEveryHostDescriptor) {
  size_t before = host_descriptors();
  {
    HandleTable t;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.add(digits()));
    // One descriptor for each file: moving a File into the table leaves no second one open.
    EXPECT_EQ(host_descriptors(), before + 50);
  }
  EXPECT_EQ(host_descriptors(), before);
}

TEST_F(Opened, ListingsHandOutEachEntryOnce) {
  Listing l = two_entries();
  const DirEntry* a = l.advance();
  const DirEntry* b = l.advance();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "first");
  EXPECT_EQ(b->name, "second");
  EXPECT_EQ(l.advance(), nullptr);
  EXPECT_EQ(l.advance(), nullptr) << "the end stays the end";
}

TEST_F(Opened, ADuplicateSharesPositionsAndKeepsListingPlaces) {
  HandleTable t;
  int32_t file = *t.add(digits());
  int32_t dir = *t.add(two_entries());
  (*t.listing(dir))->advance();
  // The listing has moved past "first" by now, so the copy must go on with "second".
  auto copy = t.duplicate();
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_some(**t.file(file), 3), "012");
  // Three reads of three digits run on through one shared position, 012 by the original, 345 and
  // later 678 by the copy.
  EXPECT_EQ(read_some(**copy->file(file), 3), "345") << "a forked file shares its position";
  const DirEntry* next = (*copy->listing(dir))->advance();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "second");
  ASSERT_TRUE(t.close(file));
  EXPECT_EQ(read_some(**copy->file(file), 3), "678") << "closing the original leaves the copy open";
}

TEST_F(Opened, ObjectsTakeNumbersOfTheirOwnThatNoFileHas) {
  HandleTable t;
  auto object = [](Handle::Kind k) {
    Handle h;
    h.kind = k;
    return h;
  };
  EXPECT_EQ(t.add(object(Handle::Kind::Semaphore)), 1u);
  EXPECT_EQ(t.add(object(Handle::Kind::Event)), 2u);
  int32_t file = *t.add(digits());
  EXPECT_EQ(file, QK_FIRST_HANDLE) << "files count from their own first number";
  // Objects 1 and 2 exist. Taking 1 out leaves a gap that is not refilled, so the next object is
  // 3, unlike file handles, which reuse the lowest free number.
  ASSERT_TRUE(t.take(1));
  EXPECT_EQ(t.add(object(Handle::Kind::Sound)), 3u) << "a closed object's number is not given again";
  EXPECT_EQ(t.object(1, Handle::Kind::Semaphore), nullptr);
  EXPECT_NE(t.object(2, Handle::Kind::Event), nullptr);
  EXPECT_EQ(t.object(2, Handle::Kind::Semaphore), nullptr) << "the right kind only";
  EXPECT_FALSE(t.file(2)) << "an object is no file";
  EXPECT_FALSE(t.take(static_cast<uint32_t>(file))) << "a file is no object";
  EXPECT_EQ(t.open_count(), 1u);
  EXPECT_EQ(t.object_count(), 2u);
  // Objects reaching the file numbers skip those in use, and the other way round.
  while (t.add(object(Handle::Kind::Event)) < static_cast<uint32_t>(QK_FIRST_HANDLE - 1)) {
  }
  // The loop ends once QK_FIRST_HANDLE - 1 is given out. The file holds the next number, so the
  // object skips it, and the file added after that must skip both.
  EXPECT_EQ(t.add(object(Handle::Kind::Event)), static_cast<uint32_t>(QK_FIRST_HANDLE + 1));
  EXPECT_EQ(*t.add(digits()), QK_FIRST_HANDLE + 2);
  auto copy = t.duplicate();
  ASSERT_TRUE(copy);
  // The sound object, number 3, is the one left behind; the others keep their numbers in the copy.
  EXPECT_EQ(copy->object_count(), t.object_count() - 1) << "a fork does not take the sound device";
  EXPECT_EQ(copy->object(3, Handle::Kind::Sound), nullptr);
  EXPECT_NE(copy->object(2, Handle::Kind::Event), nullptr);
}

}  // namespace
