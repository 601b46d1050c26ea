/*
 * Serves guest blocks first-fit from address-ordered maps of free and used ranges. allocate() cuts
 * a block from the low end of the first free range that fits, and has grow() add an arena when
 * none does. release() moves the block back and merges it with free neighbours.
 */
#include "kernel/heap.h"

namespace quoll::kernel {

namespace {
uint32_t round_granule(uint32_t n) {
  uint64_t r = (uint64_t(n) + GuestHeap::kGranule - 1) / GuestHeap::kGranule * GuestHeap::kGranule;
  // 0 marks overflow: 0xFFFFFFF1 would round to 0x100000000, while 17 gives 32.
  return r > 0xFFFFFFF0u ? 0 : static_cast<uint32_t>(r);
}
}  // namespace

bool GuestHeap::grow(uint32_t at_least) {
  // Whole arenas only: a request of 0x100010 bytes takes 2 MiB.
  uint64_t size = std::max<uint64_t>(kArenaSize, (uint64_t(at_least) + kArenaSize - 1) / kArenaSize * kArenaSize);
  if (arena_bytes_ + size > limit_) return false;
  auto base = space_.allocate(static_cast<uint32_t>(size), cpu::kRead | cpu::kWrite, "heap");
  if (!base) return false;
  arena_bytes_ += size;
  // Arenas are separate regions: never coalesce across them.
  free_.emplace(*base, static_cast<uint32_t>(size));
  return true;
}

std::optional<uint32_t> GuestHeap::allocate(uint32_t size) {
  uint32_t want = round_granule(size == 0 ? 1 : size);
  if (want == 0 || want > limit_) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second < want) continue;
      uint32_t addr = it->first, avail = it->second;
      free_.erase(it);
      if (avail > want) free_.emplace(addr + want, avail - want);
      used_.emplace(addr, want);
      // The address is live again, so its next release must not count as a double free.
      freed_.erase(addr);
      return addr;
    }
    if (!grow(want)) return std::nullopt;
  }
  return std::nullopt;
}

GuestHeap::FreeResult GuestHeap::release(uint32_t address) {
  auto it = used_.find(address);
  if (it == used_.end()) return freed_.count(address) ? FreeResult::Double : FreeResult::Unknown;
  uint32_t addr = it->first, size = it->second;
  used_.erase(it);
  freed_[addr] = true;
  const Region* region = space_.find(addr);
  // Coalesce with free neighbours inside the same arena.
  auto next = free_.lower_bound(addr);
  if (next != free_.end() && next->first == addr + size && space_.find(next->first) == region) {
    size += next->second;
    // erase() yields the range after the merged one, so std::prev below still finds the one under
    // addr.
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == addr && space_.find(prev->first) == region) {
      // The lower range keeps its key and only grows, so nothing is inserted.
      prev->second += size;
      return FreeResult::Freed;
    }
  }
  free_.emplace(addr, size);
  return FreeResult::Freed;
}

void GuestHeap::copy_from(const GuestHeap& other) {
  // Only book-keeping is copied, no block contents; space_ and limit_ stay this heap's own.
  used_ = other.used_;
  free_ = other.free_;
  freed_ = other.freed_;
  arena_bytes_ = other.arena_bytes_;
}

std::optional<uint32_t> GuestHeap::block_size(uint32_t address) const {
  auto it = used_.find(address);
  if (it == used_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quoll::kernel
