// A process's memory: thread stacks carved from a few arenas, fork copies
// that keep every byte, and refusals that say which limit refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "kernel/memory.h"

using quoll::kernel::Memory;
using quoll::kernel::MemoryBudget;
using quoll::kernel::Refusal;
namespace cpu = quoll::cpu;

namespace {

constexpr uint32_t kRW = cpu::kRead | cpu::kWrite;

struct Fixture {
  explicit Fixture(uint64_t run = UINT64_MAX, uint64_t process = UINT64_MAX)
      : budget(std::make_shared<MemoryBudget>(run)), memory(engine->new_address_space(), budget, process) {}
  std::unique_ptr<cpu::Engine> engine = cpu::make_engine();
  std::shared_ptr<MemoryBudget> budget;
  Memory memory;
};

// Checks every live stack: whole, writable, apart from the others, and the
// page below it out of the kernel's reach.
void expect_sound(const Memory& m, const std::map<uint32_t, uint32_t>& live) {
  uint64_t end = 0;
  for (auto [base, size] : live) {
    EXPECT_TRUE(m.allows(base, size, kRW)) << "stack at " << base << " of " << size << " is read and write";
    EXPECT_FALSE(m.allows(base - cpu::kPageSize, 1, cpu::kRead)) << "the page below the stack at " << base;
    EXPECT_LT(end, uint64_t(base) - cpu::kPageSize) << "the stack at " << base << " touches the one before";
    end = uint64_t(base) + size - 1;
  }
}

// How many host pages of [p, p+size) hold memory (the kernel's page map);
// -1 when the map cannot be read.
long resident_pages(const uint8_t* p, size_t size) {
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long page = sysconf(_SC_PAGESIZE), n = 0;
  std::vector<uint64_t> e(size / page);
  ssize_t want = static_cast<ssize_t>(e.size() * sizeof(uint64_t));
  bool ok = pread(fd, e.data(), want, reinterpret_cast<uintptr_t>(p) / page * sizeof(uint64_t)) == want;
  close(fd);
  if (!ok) return -1;
  for (uint64_t v : e) n += (v >> 63) & 1;
  return n;
}

// Whether every byte is zero: one memcmp of the bytes against themselves a
// byte on. Test code is built without optimisation, where std::count costs
// several calls a byte, and the stacks below are megabytes in all.
bool all_zero(const std::vector<uint8_t>& b) {
  return b.empty() || (b[0] == 0 && std::memcmp(b.data(), b.data() + 1, b.size() - 1) == 0);
}

TEST(Memory, ThreadStacksShareAFewArenasAndNeverOverlap) {
  Fixture f;
  std::mt19937 rng(11);
  std::map<uint32_t, uint32_t> live;
  for (int i = 0; i < 3000; ++i) {
    if (!live.empty() && rng() % 4 == 0) {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      ASSERT_TRUE(f.memory.release_stack(it->first));
      EXPECT_FALSE(f.memory.allows(it->first, 1, cpu::kRead)) << "a released stack is out of the kernel's reach";
      live.erase(it);
      continue;
    }
    uint32_t size = rng() % 50 == 0 ? (1u << 20) + 0x3000 : 0x4000 + (rng() % 8) * cpu::kPageSize;
    auto at = f.memory.allocate_stack(size);
    ASSERT_TRUE(at) << "stack " << i << " of " << size;
    // A stack starts zeroed, whatever its pages held before.
    std::vector<uint8_t> bytes(size, 0xEE);
    f.memory.read(*at, bytes);
    ASSERT_TRUE(all_zero(bytes)) << "stack " << i << ": " << std::count(bytes.begin(), bytes.end(), 0) << " of "
                                 << size << " bytes zero";
    f.memory.fill(*at, size, 0xA5);
    live.emplace(*at, size);
  }
  expect_sound(f.memory, live);
  // The stacks of thousands of threads take a few mappings, not one each.
  size_t arenas = 0;
  for (auto& [base, r] : f.memory.regions()) arenas += r.stack_arena;
  EXPECT_EQ(arenas, f.memory.regions().size());
  EXPECT_LT(arenas, 60u) << "for " << live.size() << " live stacks";
  EXPECT_FALSE(f.memory.release_stack(live.begin()->first + cpu::kPageSize)) << "not a stack's base";
}

TEST(Memory, ForkCopiesKeepEveryByteAndStayApart) {
  Fixture f;
  auto heap = f.memory.allocate(8u << 20, kRW, "heap");
  ASSERT_TRUE(heap);
  // Some pages written, most never touched.
  for (uint32_t page = 0; page < (8u << 20); page += 37 * cpu::kPageSize) f.memory.write32(*heap + page + 8, page | 1);
  std::map<uint32_t, uint32_t> stacks;
  for (int i = 0; i < 5; ++i) {
    auto s = f.memory.allocate_stack(0x4000);
    ASSERT_TRUE(s);
    f.memory.write32(*s + 0x3FFC, 0x5000 + i);
    stacks.emplace(*s, 0x4000);
  }
  ASSERT_TRUE(f.memory.protect(stacks.begin()->first, cpu::kPageSize, cpu::kRead));

  Memory child(f.engine->new_address_space(), f.budget);
  ASSERT_TRUE(child.copy_from(f.memory));
  EXPECT_EQ(f.budget->used(), 2 * f.memory.mapped()) << "the copy is charged in full";
  // Pages the parent never touched take no host memory in the child.
  if (long n = resident_pages(child.host_span(*heap, 8u << 20), 8u << 20); n >= 0) {
    EXPECT_LT(n, 2 * 56 + 16) << "of " << (8u << 20) / cpu::kPageSize << " heap pages, the parent wrote 56";
  }
  for (uint32_t page = 0; page < (8u << 20); page += cpu::kPageSize) {
    uint32_t want = page % (37 * cpu::kPageSize) == 0 ? (page | 1) : 0;
    ASSERT_EQ(child.read32(*heap + page + 8), want) << "heap page " << page / cpu::kPageSize;
  }
  int i = 0;
  for (auto [base, size] : stacks) EXPECT_EQ(child.read32(base + 0x3FFC), 0x5000u + i++);
  EXPECT_FALSE(child.allows(stacks.begin()->first, 1, cpu::kWrite)) << "rights are copied";
  expect_sound(child, std::map<uint32_t, uint32_t>(std::next(stacks.begin()), stacks.end()));

  child.write32(*heap + 8, 77);
  EXPECT_EQ(f.memory.read32(*heap + 8), 1u) << "the child's writes stay its own";
  // The child carves around the stacks it was given, and gives them back.
  auto more = child.allocate_stack(0x4000);
  ASSERT_TRUE(more);
  EXPECT_EQ(stacks.count(*more), 0u);
  EXPECT_TRUE(child.release_stack(std::prev(stacks.end())->first));
}

TEST(Memory, RefusalsNameTheLimitThatRefused) {
  struct Case {
    const char* what;
    uint64_t run, process;
    uint32_t size;
    Refusal refusal;
    const char* text;
  } cases[] = {
      {"run cap", 2u << 20, UINT64_MAX, 2u << 20, Refusal::RunCap, "the run's memory cap (--max-memory, 2 MiB)"},
      {"process cap", UINT64_MAX, 3u << 20, 3u << 20, Refusal::ProcessCap,
       "the process's memory cap (--max-process-memory, 3 MiB)"},
      {"address space", UINT64_MAX, UINT64_MAX, 0xFFFF0000, Refusal::NoSpace, "no room in the address space"},
  };
  for (const Case& c : cases) {
    Fixture f(c.run, c.process);
    EXPECT_FALSE(f.memory.allocate_stack(c.size)) << c.what;
    EXPECT_EQ(f.memory.refusal(), c.refusal) << c.what;
    EXPECT_NE(f.memory.refusal_text().find(c.text), std::string::npos) << c.what << ": " << f.memory.refusal_text();
    // A stack's arena passes the caps; so does a block of its size.
    EXPECT_FALSE(f.memory.allocate(std::max(c.size, Memory::kStackArena), kRW, "block")) << c.what;
    EXPECT_EQ(f.memory.refusal(), c.refusal) << c.what << " (allocate)";
  }
  // Under a cap smaller than an arena, a stack still fits in one of its own.
  Fixture small(UINT64_MAX, 1u << 20);
  auto at = small.memory.allocate_stack(0x4000);
  ASSERT_TRUE(at) << small.memory.refusal_text();
  EXPECT_EQ(small.memory.mapped(), 0x5000u);
  EXPECT_TRUE(small.memory.allows(*at, 0x4000, kRW));
}

}  // namespace
