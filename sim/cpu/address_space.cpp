/*
 * Keeps a guest's 32-bit address space as a table of regions backed by host memory, and passes
 * mappings and permissions on to the engine. allocate and attach pick a gap with find_free and
 * hand a filled-in Region to map_region, which copy_from also uses to rebuild another space's
 * regions. read and write go straight to host memory and ignore permissions; allows tests those
 * separately. The table and the engine have to change together, or they disagree about what is
 * mapped.
 */
#include "cpu/address_space.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace quoll::cpu {

namespace {
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}
}  // namespace

BadAddress::BadAddress(uint32_t a, uint32_t s)
    : std::runtime_error("bad guest address " + hex(a) + " (" + std::to_string(s) + " bytes)"), address(a), size(s) {}

HostPages::HostPages(size_t size) : size_(round_up(size, kPageSize)) {
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

HostPages::~HostPages() {
  if (data_) munmap(data_, size_);
}

AddressSpace::~AddressSpace() {
  // The engine may outlive us only briefly; unmapping keeps it from touching
  // freed host pages.
  for (auto& [base, r] : regions_) {
    // An exception leaving a destructor would end the program, and the other regions still have to
    // be unmapped.
    try {
      engine_.unmap(r.base, r.size);
    } catch (...) {
    }
  }
}

// First fit from `hint` upwards; nothing below it is tried. `guard` bytes stay free below the
// result: past a region ending at 0x403000, with a guard and an alignment of 0x1000, the next
// candidate is 0x404000.
std::optional<uint32_t> AddressSpace::find_free(uint32_t size, uint32_t align, uint32_t hint, uint32_t guard) const {
  uint64_t want = round_up(size, kPageSize);
  uint64_t cand = round_up(std::max<uint64_t>(hint, kUserBase) + guard, align);
  for (auto it = regions_.begin(); it != regions_.end(); ++it) {
    const Region& r = it->second;
    uint64_t rend = uint64_t(r.base) + r.size;
    if (rend <= cand - guard) continue;
    if (cand + want <= r.base) break;  // fits before this region
    cand = round_up(rend + guard, align);
  }
  if (cand + want > kUserLimit) return std::nullopt;
  return static_cast<uint32_t>(cand);
}

void AddressSpace::map_region(Region r) {
  engine_.map(r.base, r.size, r.perms.front(), r.host());
  // map gave the whole region its first page's permissions; this sets the others, and has to come
  // before `r` is moved away.
  apply_perms(r, r.base, r.base + r.size);
  regions_.emplace(r.base, std::move(r));
}

void AddressSpace::apply_perms(const Region& r, uint32_t from, uint32_t to) {
  uint64_t at = from;
  while (at < to) {
    // Pages with equal permissions go to the engine as one run: 5, 5, 3 makes two calls.
    uint32_t p = r.perms_at(static_cast<uint32_t>(at));
    uint64_t end = at + kPageSize;
    while (end < to && r.perms_at(static_cast<uint32_t>(end)) == p) end += kPageSize;
    engine_.protect(static_cast<uint32_t>(at), static_cast<uint32_t>(end - at), p);
    at = end;
  }
}

std::optional<uint32_t> AddressSpace::allocate(uint32_t size, uint32_t perms, std::string name, uint32_t align,
                                               uint32_t hint, uint32_t guard_below) {
  if (size == 0) size = 1;
  auto base = find_free(size, align < kPageSize ? kPageSize : align, hint, guard_below);
  if (!base) return std::nullopt;
  Region r;
  r.base = *base;
  r.size = static_cast<uint32_t>(round_up(size, kPageSize));
  r.perms.assign(r.size / kPageSize, static_cast<uint8_t>(perms));
  r.name = std::move(name);
  // If the host refuses the memory, this throws before the table or the engine has changed.
  r.pages = std::make_shared<HostPages>(r.size);
  map_region(std::move(r));
  return base;
}

std::optional<uint32_t> AddressSpace::attach(std::shared_ptr<HostPages> pages, uint32_t perms, std::string name) {
  auto base = find_free(static_cast<uint32_t>(pages->size()), kPageSize, kUserBase, 0);
  if (!base) return std::nullopt;
  Region r;
  r.base = *base;
  r.size = static_cast<uint32_t>(pages->size());
  r.perms.assign(r.size / kPageSize, static_cast<uint8_t>(perms));
  r.name = std::move(name);
  r.pages = std::move(pages);
  // Makes copy_from hand on these same pages instead of a copy.
  r.shared = true;
  map_region(std::move(r));
  return base;
}

void AddressSpace::release(uint32_t base) {
  auto it = regions_.find(base);
  if (it == regions_.end()) return;
  // Unmap first: erasing may drop the last reference and free pages the engine still has mapped.
  engine_.unmap(it->second.base, it->second.size);
  regions_.erase(it);
}

bool AddressSpace::protect(uint32_t base, uint32_t size, uint32_t perms) {
  // The whole range is checked before the first change, so a refusal leaves the permissions as
  // they were.
  if (base % kPageSize || size % kPageSize || !valid(base, size)) return false;
  // The table is the truth a fork copies and the kernel checks: change it
  // first, then the engine, region by region.
  uint64_t at = base, end = uint64_t(base) + size;
  while (at < end) {
    auto it = regions_.find(find(static_cast<uint32_t>(at))->base);
    Region& r = it->second;
    uint64_t stop = std::min<uint64_t>(end, uint64_t(r.base) + r.size);
    for (uint64_t a = at; a < stop; a += kPageSize) r.perms[(a - r.base) / kPageSize] = static_cast<uint8_t>(perms);
    engine_.protect(static_cast<uint32_t>(at), static_cast<uint32_t>(stop - at), perms);
    at = stop;
  }
  return true;
}

bool AddressSpace::allows(uint32_t address, uint32_t size, uint32_t perms) const {
  if (!valid(address, size)) return false;
  uint64_t end = uint64_t(address) + (size ? size : 1);
  // Starts at the page holding `address`, so a range that crosses a page boundary has both pages
  // tested; each must grant all the bits in `perms`.
  for (uint64_t a = address & ~uint64_t(kPageSize - 1); a < end; a += kPageSize)
    if ((find(static_cast<uint32_t>(a))->perms_at(static_cast<uint32_t>(a)) & perms) != perms) return false;
  return true;
}

const Region* AddressSpace::find(uint32_t address) const {
  // The region before the first one that starts above `address` is the only one that can hold it.
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  const Region& r = it->second;
  return address - r.base < r.size ? &r : nullptr;
}

// Regions keep their addresses, so this space must have none there yet.
void AddressSpace::copy_from(const AddressSpace& other) {
  for (auto& [base, src] : other.regions_) {
    Region r = src;
    if (!src.shared) {
      r.pages = std::make_shared<HostPages>(src.size);
      r.offset = 0;
      std::memcpy(r.pages->data(), src.host(), src.size);
    }
    map_region(std::move(r));
  }
}

uint8_t* AddressSpace::host_span(uint32_t address, uint32_t size) const {
  const Region* r = find(address);
  if (!r) return nullptr;
  // Neighbouring regions can have separate host memory, so a span may not run into the next one.
  if (uint64_t(address - r->base) + size > r->size) return nullptr;
  return r->host() + (address - r->base);
}

// Hops from region to region, so a range may cross neighbours that touch. A size of 0 passes at
// any address.
bool AddressSpace::valid(uint32_t address, uint32_t size) const {
  uint64_t a = address, end = uint64_t(address) + size;
  while (a < end) {
    const Region* r = find(static_cast<uint32_t>(a));
    if (!r) return false;
    a = uint64_t(r->base) + r->size;
  }
  // Refuses a range that runs past 4 GiB, where the cast above wraps to 0: 0xFFFFFFF0 with 0x20
  // bytes ends at 0x100000010.
  return end <= 0x100000000ull;
}

void AddressSpace::read(uint32_t address, std::span<uint8_t> out) const {
  // Checked as a whole, so a throw leaves `out` untouched.
  if (!valid(address, static_cast<uint32_t>(out.size()))) throw BadAddress(address, static_cast<uint32_t>(out.size()));
  size_t done = 0;
  while (done < out.size()) {
    uint32_t a = address + static_cast<uint32_t>(done);
    const Region* r = find(a);
    size_t n = std::min<size_t>(out.size() - done, r->size - (a - r->base));
    std::memcpy(out.data() + done, r->host() + (a - r->base), n);
    done += n;
  }
}

void AddressSpace::write(uint32_t address, std::span<const uint8_t> in) {
  if (!valid(address, static_cast<uint32_t>(in.size()))) throw BadAddress(address, static_cast<uint32_t>(in.size()));
  size_t done = 0;
  while (done < in.size()) {
    uint32_t a = address + static_cast<uint32_t>(done);
    const Region* r = find(a);
    // At most up to the end of this region: 8 bytes starting 4 before its end are copied as 4 and
    // 4.
    size_t n = std::min<size_t>(in.size() - done, r->size - (a - r->base));
    std::memcpy(r->host() + (a - r->base), in.data() + done, n);
    done += n;
  }
}

uint32_t AddressSpace::read32(uint32_t address) const {
  uint8_t b[4];
  read(address, b);
  // Guest words are little-endian whatever the host is: bytes 78 56 34 12 read as 0x12345678.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void AddressSpace::write32(uint32_t address, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  write(address, b);
}

uint8_t AddressSpace::read8(uint32_t address) const {
  uint8_t b;
  read(address, {&b, 1});
  return b;
}

void AddressSpace::write8(uint32_t address, uint8_t v) { write(address, {&v, 1}); }

std::optional<std::string> AddressSpace::string(uint32_t address, size_t max_len) const {
  std::string s;
  uint64_t a = address;
  while (true) {
    if (a >= 0x100000000ull) return std::nullopt;
    const Region* r = find(static_cast<uint32_t>(a));
    if (!r) return std::nullopt;
    const uint8_t* p = r->host() + (a - r->base);
    size_t avail = r->size - (a - r->base);
    // One byte more than `max_len` allows is searched, for the NUL: with a limit of 3, "abc" and
    // its NUL pass, while "abcd" leaves four characters in `s` and is refused below.
    const void* nul = std::memchr(p, 0, std::min(avail, max_len - s.size() + 1));
    if (nul) {
      s.append(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
      return s;
    }
    size_t take = std::min(avail, max_len - s.size() + 1);
    s.append(reinterpret_cast<const char*>(p), take);
    if (s.size() > max_len) return std::nullopt;
    a += take;
  }
}

}  // namespace quoll::cpu
