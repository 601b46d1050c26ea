// The guest address space of one process: host-backed regions mapped into
// the process's engine, a first-fit allocator of address ranges, and checked
// access to guest memory for the kernel's handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/engine.h"

namespace quoll::cpu {

// Images and everything a program can call lie at or above this address.
constexpr uint32_t kUserBase = 0x80000000;
// The top pages hold the GDT and the kernel's return trap.
constexpr uint32_t kUserLimit = 0xFFFF0000;

// An access the kernel made on behalf of a guest that touched memory the
// guest does not have (a bad pointer passed to a kernel call).
struct BadAddress : std::runtime_error {
  BadAddress(uint32_t address, uint32_t size);
  uint32_t address, size;
};

class HostPages {
 public:
  explicit HostPages(size_t size);
  ~HostPages();
  HostPages(const HostPages&) = delete;
  HostPages& operator=(const HostPages&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Region {
  uint32_t base = 0;
  uint32_t size = 0;
  std::vector<uint8_t> perms;        // the rights of each page, as protect left them
  std::string name;
  std::shared_ptr<HostPages> pages;  // shared between processes for shared memory
  bool shared = false;               // a fork maps the same pages instead of copying them
  uint32_t offset = 0;               // offset of this mapping within pages
  uint8_t* host() const { return pages->data() + offset; }
  uint32_t perms_at(uint32_t address) const { return perms[(address - base) / kPageSize]; }
};

class AddressSpace {
 public:
  explicit AddressSpace(Engine& engine) : engine_(engine) {}
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  // Finds a free range of `size` bytes (rounded up to pages) at or above
  // `hint`, aligned to `align`, maps it with fresh zeroed memory and returns
  // its base. `guard_below` leaves that many unmapped bytes below it free of
  // other mappings (stack guard). Returns nullopt when the space is full.
  std::optional<uint32_t> allocate(uint32_t size, uint32_t perms, std::string name,
                                   uint32_t align = kPageSize, uint32_t hint = kUserBase,
                                   uint32_t guard_below = 0);
  // Maps existing pages (shared memory) at a free place.
  std::optional<uint32_t> attach(std::shared_ptr<HostPages> pages, uint32_t perms, std::string name);
  void release(uint32_t base);
  // Sets the rights of the pages [base, base+size), which must be mapped;
  // false (and nothing changed) when some page of the range is not.
  bool protect(uint32_t base, uint32_t size, uint32_t perms);
  // Whether every page of [address, address+size) is mapped with `perms`.
  bool allows(uint32_t address, uint32_t size, uint32_t perms) const;
  const Region* find(uint32_t address) const;
  const std::map<uint32_t, Region>& regions() const { return regions_; }
  // Copies every region of `other` (a fork): same addresses, own memory.
  void copy_from(const AddressSpace& other);

  // Checked access: the whole range must be mapped (any permission; the
  // kernel reads and writes on the guest's behalf).
  bool valid(uint32_t address, uint32_t size) const;
  void read(uint32_t address, std::span<uint8_t> out) const;
  void write(uint32_t address, std::span<const uint8_t> in);
  uint32_t read32(uint32_t address) const;
  void write32(uint32_t address, uint32_t value);
  uint8_t read8(uint32_t address) const;
  void write8(uint32_t address, uint8_t v);
  // A NUL-terminated string of at most max_len characters; nullopt if it is
  // longer or runs into unmapped memory.
  std::optional<std::string> string(uint32_t address, size_t max_len) const;
  // Direct host pointer to [address, address+size) if it lies in one region.
  uint8_t* host_span(uint32_t address, uint32_t size) const;

 private:
  std::optional<uint32_t> find_free(uint32_t size, uint32_t align, uint32_t hint, uint32_t guard) const;
  void map_region(Region r);
  // Puts the rights of each run of pages of `r` on the engine.
  void apply_perms(const Region& r, uint32_t from, uint32_t to);

  Engine& engine_;
  std::map<uint32_t, Region> regions_;
};

}  // namespace quoll::cpu
