// The sandboxed file system of the stand-in kernel: Quoll's "/" is one host
// directory, and every name is resolved beneath it by the host kernel
// (openat2 with RESOLVE_IN_ROOT), so "..", absolute paths and symbolic links
// are taken relative to that directory and never lead outside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/result.h"

namespace quoll::fs {

// Owns one host file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The kernel's open flags and seek origins (see <quoll/kfiles.h>).
enum class Origin { Start = QK_SEEK_SET, Current = QK_SEEK_CUR, End = QK_SEEK_END };

// An open regular file of the sandbox.
class File {
 public:
  File(UniqueFd fd, bool writable) : fd_(std::move(fd)), writable_(writable) {}
  // Reads until `out` is full or the file ends; answers the bytes read.
  Result<size_t> read(std::span<uint8_t> out);
  Result<size_t> write(std::span<const uint8_t> in);
  // Moves to `offset` from `origin`; positions outside 0..0x7FFFFFFF are
  // refused and leave the position where it was.
  Result<int64_t> seek(int64_t offset, Origin origin);
  bool writable() const { return writable_; }
  // Another handle on the same open file (same position), as a fork needs.
  Result<File> duplicate() const;

 private:
  UniqueFd fd_;
  bool writable_ = false;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  std::string alt_name;  // 8.3, upper case, unique within its listing
  bool directory = false;
  uint64_t size = 0;     // 0 for a directory
  // The entry's dwInfo word: the directory bit and the capped size.
  uint32_t info() const;
};

// A directory opened for reading: the listing taken at open, and how far
// the program has read it.
struct Listing {
  std::vector<DirEntry> entries;
  size_t next = 0;
  // The next entry, or null once none is left.
  const DirEntry* advance();
};

struct Status {
  bool directory = false;
  uint64_t size = 0;
};

class Sandbox {
 public:
  // The sandbox rooted at the host directory `host_root`.
  static Result<Sandbox> open(std::string_view host_root);

  // Whether a guest name may be resolved at all: not longer than
  // QK_MAX_NAME, no byte below 0x20.
  static Result<void> check_name(std::string_view name);

  // `flags` are the QK_OPEN_ bits. Only regular files open.
  Result<File> open_file(std::string_view name, uint32_t flags) const;
  // The entries of a directory, sorted by name, without "." and "..".
  Result<std::vector<DirEntry>> list(std::string_view name) const;
  // Moves `from` to `to`; an existing `to` is never replaced.
  Result<void> rename(std::string_view from, std::string_view to) const;
  Result<Status> stat(std::string_view name) const;

 private:
  explicit Sandbox(UniqueFd root) : root_(std::move(root)) {}
  // Resolves an already checked name beneath the root.
  Result<UniqueFd> resolve(const std::string& name, uint64_t flags, uint64_t mode = 0) const;
  // The directory holding the last part of `name`, and that part.
  Result<std::pair<UniqueFd, std::string>> parent_of(std::string_view name) const;

  UniqueFd root_;
};

// Short 8.3 names for the names of one directory, in the given order: a
// name that is already 8.3 keeps its upper-case form, others become
// "BASENA~N.EXT" with the lowest N that no earlier name took.
std::vector<std::string> short_names(std::span<const std::string> names);

}  // namespace quoll::fs
