// The memory of one process: its regions and the rights of every page (the
// one truth, which the engine's address space follows), a first-fit
// allocator of address ranges, and checked access to guest memory for the
// kernel's handlers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/engine.h"

namespace quoll::kernel {

// Images and everything a program can call lie at or above this address.
constexpr uint32_t kUserBase = 0x80000000;
// The top pages belong to the engine; the kernel's return trap lies just
// below them.
constexpr uint32_t kUserLimit = cpu::kEngineReserved;

// An access the kernel made on behalf of a guest that touched memory the
// guest does not have (a bad pointer passed to a kernel call).
struct BadAddress : std::runtime_error {
  BadAddress(uint32_t address, uint32_t size);
  uint32_t address, size;
};

// What the guest memory of one run may take from the host: every process's
// own pages (images, heap, stacks, fork copies) and every shared block count
// against one cap. Bytes are taken before the host maps them.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  // False, and nothing taken, when `bytes` more would pass the cap.
  bool take(uint64_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  void give(uint64_t bytes) { used_ -= std::min(bytes, used_); }
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// Bytes taken from a budget for as long as this lives (a shared block).
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(std::shared_ptr<MemoryBudget> budget, uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  BudgetCharge(BudgetCharge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.budget_.reset(); }
  BudgetCharge& operator=(BudgetCharge&& o) noexcept {
    if (this != &o) {
      if (budget_) budget_->give(bytes_);
      budget_ = std::move(o.budget_);
      o.budget_.reset();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  ~BudgetCharge() {
    if (budget_) budget_->give(bytes_);
  }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  uint64_t bytes_ = 0;
};

struct Region {
  uint32_t base = 0;
  uint32_t size = 0;
  std::vector<uint8_t> perms;        // the rights of each page, as protect left them
  std::string name;
  std::shared_ptr<cpu::HostPages> pages;  // shared between processes for shared memory
  bool shared = false;               // a fork maps the same pages instead of copying them
  bool stack_arena = false;          // thread stacks are carved from it (Memory::allocate_stack)
  bool engine_rights_differ = false; // an arena whose pages protect changed in the engine
  uint32_t offset = 0;               // offset of this mapping within pages
  uint8_t* host() const { return pages->data() + offset; }
  uint32_t perms_at(uint32_t address) const { return perms[(address - base) / cpu::kPageSize]; }
};

// Why the last allocate, attach, allocate_stack or copy_from gave nothing.
enum class Refusal { None, NoSpace, ProcessCap, RunCap };

class Memory {
 public:
  // Thread stacks are carved from arenas of this size (or one stack's size,
  // when larger), each a single engine mapping: the engine's cost of a
  // mapping grows with the number it holds, so threads must not add one
  // each.
  static constexpr uint32_t kStackArena = 4u << 20;

  // `run` is the budget of the whole run (null: none); `limit` caps what
  // this process maps, its shared-memory windows included.
  explicit Memory(std::unique_ptr<cpu::AddressSpace> space, std::shared_ptr<MemoryBudget> run = nullptr,
                  uint64_t limit = UINT64_MAX);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // The engine's side, which the process's vcpus run on.
  cpu::AddressSpace& space() { return *space_; }

  // Finds a free range of `size` bytes (rounded up to pages) at or above
  // `hint`, aligned to `align`, maps it with fresh zeroed memory and returns
  // its base. `guard_below` leaves that many unmapped bytes below it free of
  // other mappings (stack guard). Returns nullopt when the space is full
  // or the memory would pass the process's or the run's cap.
  std::optional<uint32_t> allocate(uint32_t size, uint32_t perms, std::string name,
                                   uint32_t align = cpu::kPageSize, uint32_t hint = kUserBase,
                                   uint32_t guard_below = 0);
  // As allocate, but `prepare` fills the fresh pages and may change the
  // rights of each (`page_rights`, one entry a page, all `perms` when
  // called) before the engine sees any: an image goes in with its sections'
  // rights in one go instead of being mapped and then protected piece by
  // piece. Nothing is mapped or charged when `prepare` throws.
  using Prepare = std::function<void(uint32_t base, std::span<uint8_t> bytes, std::span<uint8_t> page_rights)>;
  std::optional<uint32_t> allocate_prepared(uint32_t size, uint32_t perms, std::string name, uint32_t align,
                                            const Prepare& prepare, uint32_t hint = kUserBase,
                                            uint32_t guard_below = 0);
  // Maps existing pages (shared memory) at a free place.
  std::optional<uint32_t> attach(std::shared_ptr<cpu::HostPages> pages, uint32_t perms, std::string name);
  void release(uint32_t base);
  // A thread's stack of `size` bytes (rounded up to pages), zeroed, carved
  // from a stack arena (a new arena is mapped when none has room); the
  // page below it belongs to no stack and to nothing else, and kernel
  // calls refuse it. Returns the stack's lowest address.
  std::optional<uint32_t> allocate_stack(uint32_t size);
  // Gives back a stack allocate_stack gave (its pages go back to the host
  // and read as zeros when carved again); false for any other address.
  bool release_stack(uint32_t base);
  // Why the last request of memory was refused, and a line saying so.
  Refusal refusal() const { return refusal_; }
  std::string refusal_text() const;
  // Sets the rights of the pages [base, base+size), which must be mapped;
  // false (and nothing changed) when some page of the range is not.
  bool protect(uint32_t base, uint32_t size, uint32_t perms);
  // Whether every page of [address, address+size) is mapped with `perms`.
  bool allows(uint32_t address, uint32_t size, uint32_t perms) const;
  const Region* find(uint32_t address) const;
  const std::map<uint32_t, Region>& regions() const { return regions_; }
  // Copies every region of `other` (a fork): same addresses and rights,
  // own memory (shared memory stays shared). False, and nothing copied,
  // when the copy would pass the process's or the run's cap.
  bool copy_from(const Memory& other);
  // Bytes this process maps (shared windows included).
  uint64_t mapped() const { return mapped_; }

  // Checked access: the whole range must be mapped (any permission; the
  // kernel reads and writes on the guest's behalf). Writes into executable
  // pages tell the engine that code changed.
  bool valid(uint32_t address, uint32_t size) const;
  void read(uint32_t address, std::span<uint8_t> out) const;
  void write(uint32_t address, std::span<const uint8_t> in);
  void fill(uint32_t address, uint32_t size, uint8_t value);
  uint32_t read32(uint32_t address) const;
  void write32(uint32_t address, uint32_t value);
  uint8_t read8(uint32_t address) const;
  void write8(uint32_t address, uint8_t v);
  // A NUL-terminated string of at most max_len characters; nullopt if it is
  // longer or runs into unmapped memory.
  std::optional<std::string> string(uint32_t address, size_t max_len) const;
  // Direct host pointer to [address, address+size) if it lies in one region,
  // for reading, or for writing what is not code.
  uint8_t* host_span(uint32_t address, uint32_t size) const;

 private:
  std::optional<uint32_t> find_free(uint32_t size, uint32_t align, uint32_t hint, uint32_t guard) const;
  void map_region(Region r);
  void map_arena(const Region& r);
  std::optional<uint32_t> carve(const Region& arena, uint32_t size) const;
  void discard(const Region& r, uint32_t address, uint32_t size);
  template <class Copy>
  void each_piece(uint32_t address, size_t size, Copy copy) const;
  void written(const Region& r, uint32_t address, uint32_t size);

  // Takes `own` bytes of the run's budget and `mapped` of this process's
  // cap, both or neither.
  bool charge(uint64_t own, uint64_t mapped);
  void uncharge(const Region& r);

  std::unique_ptr<cpu::AddressSpace> space_;
  std::shared_ptr<MemoryBudget> run_;
  uint64_t limit_;
  uint64_t mapped_ = 0;
  std::map<uint32_t, Region> regions_;
  std::set<uint32_t> arenas_;             // bases of the stack arenas
  std::map<uint32_t, uint32_t> stacks_;  // stacks carved from arenas: base -> size
  Refusal refusal_ = Refusal::None;
  // The region find() gave last: a kernel call's accesses mostly fall in
  // one region (its record, the caller's stack).
  mutable const Region* last_ = nullptr;
};

}  // namespace quoll::kernel
