// The handles of one process: its open files and directory listings, and
// the kernel objects it holds (semaphores, events, shared-memory blocks,
// sound devices). One number names at most one of them, and means nothing
// in another process.
//
// Files and listings take the lowest free number from QK_FIRST_HANDLE, so
// that they never look like the descriptor numbers the library gives
// programs; at most QK_MAX_HANDLES are open at once. Objects take numbers
// from 1 up that are never given again in the process, so a stale handle of
// a closed object stays an error instead of naming a new one. Dropping the
// table closes every file in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fs/sandbox.h"

namespace quoll::kernel {

struct Semaphore;
struct Event;
struct SharedBlock;
struct SoundStream;

// A kernel object as one handle holds it.
struct Handle {
  enum class Kind { Semaphore, Event, SharedBlock, Sound };
  Kind kind = Kind::Semaphore;
  std::shared_ptr<Semaphore> sem;
  std::shared_ptr<Event> event;
  std::shared_ptr<SharedBlock> shm;
  std::shared_ptr<SoundStream> sound;
  std::vector<uint32_t> mappings;  // shared memory: where this id is attached
};

class HandleTable {
 public:
  static constexpr int32_t kFirst = QK_FIRST_HANDLE;  // the first file handle
  static constexpr size_t kMax = QK_MAX_HANDLES;      // files and listings open at once

  // A new handle for the file or listing; TooMany when kMax are open.
  fs::Result<int32_t> add(fs::File f);
  fs::Result<int32_t> add(fs::Listing l);
  bool full() const { return files_ >= kMax; }
  // The file or listing of a handle; BadHandle if it is none, IsDir or
  // NotDir if it is the other kind.
  fs::Result<fs::File*> file(int32_t handle);
  fs::Result<fs::Listing*> listing(int32_t handle);
  // Closes a file or listing; BadHandle if the handle is neither.
  fs::Result<void> close(int32_t handle);
  size_t open_count() const { return files_; }

  // A new handle for a kernel object.
  uint32_t add(Handle h);
  // The object of handle `h` if it is of kind `k`.
  Handle* object(uint32_t h, Handle::Kind k);
  // Takes an object's handle out of the table; the caller lets go of what
  // it refers to.
  std::optional<Handle> take(uint32_t h);
  // Every object handle, in number order.
  std::vector<std::pair<uint32_t, Handle*>> objects();
  size_t object_count() const { return entries_.size() - files_; }

  // What a forked child starts with: the same files under the same handles
  // (sharing their positions), listings copied with their place, and every
  // object but sound devices (a device plays for one process).
  fs::Result<HandleTable> duplicate() const;
  void clear();

 private:
  using Entry = std::variant<fs::File, fs::Listing, Handle>;
  fs::Result<int32_t> insert_file(Entry e);

  std::map<uint32_t, Entry> entries_;
  size_t files_ = 0;             // files and listings among the entries
  uint32_t last_object_ = 0;     // the last object number given out
};

}  // namespace quoll::kernel
