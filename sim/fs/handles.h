// The files and directory listings one process holds open, by kernel
// handle. Handles count from QK_FIRST_HANDLE so that they never look like
// the descriptor numbers the library gives programs; the lowest free one is
// given out. Dropping the table closes everything in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "fs/sandbox.h"

namespace quoll::fs {

// A directory opened for reading: the listing taken at open, and how far
// the program has read it.
struct Listing {
  std::vector<DirEntry> entries;
  size_t next = 0;
  // The next entry, or null once none is left.
  const DirEntry* advance();
};

class HandleTable {
 public:
  static constexpr int32_t kFirst = QK_FIRST_HANDLE;
  static constexpr size_t kMax = QK_MAX_HANDLES;

  // A new handle for the file or listing; TooMany when the table is full.
  Result<int32_t> add(File f);
  Result<int32_t> add(Listing l);
  bool full() const { return entries_.size() >= kMax; }

  // The file or listing of a handle; BadHandle if it is none, IsDir or
  // NotDir if it is the other kind.
  Result<File*> file(int32_t handle);
  Result<Listing*> listing(int32_t handle);

  // Closes either kind; BadHandle if the handle is not open.
  Result<void> close(int32_t handle);
  size_t open_count() const { return entries_.size(); }

  // The table a forked child starts with: the same handles on the same open
  // files (shared positions), listings copied with their place.
  Result<HandleTable> duplicate() const;

 private:
  using Entry = std::variant<File, Listing>;
  Result<int32_t> insert(Entry e);

  std::map<int32_t, Entry> entries_;
};

}  // namespace quoll::fs
