// The guest heap of one process (kernel calls 7 and 8). Blocks live in arenas
// of the process's address space; their book-keeping stays on the host, so a
// guest that writes past a block cannot corrupt the heap, and a free of an
// unknown or already freed block is refused instead of trusted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kernel/memory.h"

namespace quoll::kernel {

class GuestHeap {
 public:
  static constexpr uint32_t kGranule = 16;
  static constexpr uint32_t kArenaSize = 1u << 20;
  static constexpr uint64_t kLimit = 512ull << 20;  // per process, unless told otherwise

  explicit GuestHeap(Memory& space, uint64_t limit = kLimit) : space_(space), limit_(limit) {}

  // A new block of at least `size` bytes (contents unspecified), or nullopt.
  std::optional<uint32_t> allocate(uint32_t size);
  enum class FreeResult { Freed, Unknown, Double };
  FreeResult release(uint32_t address);
  // A fork's child gets the same blocks at the same addresses.
  void copy_from(const GuestHeap& other);

  size_t live_blocks() const { return used_.size(); }
  std::optional<uint32_t> block_size(uint32_t address) const;

 private:
  bool grow(uint32_t at_least);

  Memory& space_;
  uint64_t limit_;
  std::map<uint32_t, uint32_t> used_;   // address -> size
  std::map<uint32_t, uint32_t> free_;   // address -> size, coalesced
  std::map<uint32_t, bool> freed_;      // recently freed addresses, to tell a double free
  uint64_t arena_bytes_ = 0;
};

}  // namespace quoll::kernel
