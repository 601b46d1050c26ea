// The guest heap hands out disjoint blocks and refuses frees it cannot trust.
#include <gtest/gtest.h>

#include <random>

#include "kernel/heap.h"
#include "kernel/memory.h"

using quoll::kernel::GuestHeap;

namespace {

// Each initializer uses the member above it, so the declaration order must stay; destruction runs
// in reverse, heap first and engine last.
struct Fixture {
  std::unique_ptr<quoll::cpu::Engine> engine = quoll::cpu::make_engine();
  quoll::kernel::Memory space{engine->new_address_space()};
  GuestHeap heap{space};
};

TEST(GuestHeap, BlocksNeverOverlapAndStayMapped) {
  Fixture f;
  // The fixed seed makes every run replay the same sequence of sizes and frees.
  std::mt19937 rng(7);
  std::map<uint32_t, uint32_t> live;
  for (int i = 0; i < 4000; ++i) {
    if (!live.empty() && rng() % 3 == 0) {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      EXPECT_EQ(f.heap.release(it->first), GuestHeap::FreeResult::Freed);
      live.erase(it);
      continue;
    }
    // About a third of the sizes range up to 69999, the rest from 0 to 199, so zero-byte requests
    // occur too.
    uint32_t size = rng() % 3 == 0 ? rng() % 70000 : rng() % 200;
    auto a = f.heap.allocate(size);
    ASSERT_TRUE(a) << "size " << size;
    EXPECT_EQ(*a % GuestHeap::kGranule, 0u);
    EXPECT_TRUE(f.space.valid(*a, size ? size : 1)) << "block of " << size << " lies in mapped memory";
    // Blocks in the map are keyed by base and already disjoint, so checking the two neighbours is
    // enough. The sums are widened to 64 bits so that a block near the top of the address space
    // cannot wrap and pass.
    auto next = live.lower_bound(*a);
    if (next != live.end()) {
      EXPECT_LE(uint64_t(*a) + size, next->first) << "overlaps the next block";
    }
    if (next != live.begin()) {
      auto prev = std::prev(next);
      EXPECT_LE(uint64_t(prev->first) + prev->second, *a) << "overlaps the previous block";
    }
    live[*a] = size;
  }
  // Two zero-byte blocks at one address would pass the neighbour checks but share a map entry,
  // which this count can expose.
  EXPECT_EQ(f.heap.live_blocks(), live.size());
}

TEST(GuestHeap, RefusesUnknownAndDoubleFrees) {
  Fixture f;
  auto a = f.heap.allocate(100);
  ASSERT_TRUE(a);
  EXPECT_EQ(f.heap.release(*a + 16), GuestHeap::FreeResult::Unknown) << "inside a block";
  EXPECT_EQ(f.heap.release(0x12345678), GuestHeap::FreeResult::Unknown);
  EXPECT_EQ(f.heap.release(*a), GuestHeap::FreeResult::Freed);
  EXPECT_EQ(f.heap.release(*a), GuestHeap::FreeResult::Double);
  // The refused frees changed nothing: the space is reusable and intact.
  auto b = f.heap.allocate(100);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a) << "the freed block is handed out again";
  EXPECT_EQ(f.heap.live_blocks(), 1u);
}

TEST(GuestHeap, RefusesWhatDoesNotFit) {
  Fixture f;
  // Adding 16 to this size wraps to 0 in 32 bits, so careless rounding would make it look tiny.
  EXPECT_FALSE(f.heap.allocate(0xFFFFFFF0u));
  EXPECT_FALSE(f.heap.allocate(static_cast<uint32_t>(GuestHeap::kLimit) + 1));
  EXPECT_TRUE(f.heap.allocate(0)) << "a zero-byte request still gets a unique block";
}

}  // namespace
