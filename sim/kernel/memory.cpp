#include "kernel/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quoll::kernel {

using cpu::kPageSize;

namespace {
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}
// Copies `size` bytes of private anonymous host memory, page by page, only
// where the source was ever touched (present or swapped out, as the
// kernel's page map tells); the destination is fresh, so untouched pages
// stay zero and take no host memory. Without the page map it copies all.
void copy_touched(uint8_t* dst, const uint8_t* src, size_t size) {
  static const long host_page = sysconf(_SC_PAGESIZE);
  int fd = host_page > 0 ? open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    std::memcpy(dst, src, size);
    return;
  }
  constexpr size_t kBatch = 4096;  // page-map entries read at a time
  std::vector<uint64_t> entries(kBatch);
  const size_t page = static_cast<size_t>(host_page);
  for (size_t done = 0; done < size;) {
    size_t pages = std::min(kBatch, (size - done + page - 1) / page);
    off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(src + done) / page * sizeof(uint64_t));
    ssize_t got = pread(fd, entries.data(), pages * sizeof(uint64_t), at);
    if (got != static_cast<ssize_t>(pages * sizeof(uint64_t))) {
      std::memcpy(dst + done, src + done, size - done);
      break;
    }
    for (size_t i = 0; i < pages; ++i) {
      constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62;
      if (!(entries[i] & (kPresent | kSwapped))) continue;
      size_t off = done + i * page, n = std::min(page, size - off);
      std::memcpy(dst + off, src + off, n);
    }
    done += pages * page;
  }
  close(fd);
}

// The same for pages in the shared memory file, which a runner process
// writes through mappings of its own (the page map of this one does not
// see them): the pieces of the file that hold data are copied.
void copy_written(const cpu::HostPages& dst, const cpu::HostPages& src, uint32_t offset, size_t size) {
  const int fd = cpu::HostPages::shared_fd();
  const off_t start = static_cast<off_t>(src.offset() + offset), end = start + static_cast<off_t>(size);
  for (off_t at = start; at < end;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = std::min(lseek(fd, data, SEEK_HOLE), end);
    if (hole <= data) hole = end;
    std::memcpy(dst.data() + (data - start), src.data() + offset + (data - start), static_cast<size_t>(hole - data));
    at = hole;
  }
}

}  // namespace

BadAddress::BadAddress(uint32_t a, uint32_t s)
    : std::runtime_error("bad guest address " + hex(a) + " (" + std::to_string(s) + " bytes)"), address(a), size(s) {}

Memory::Memory(std::unique_ptr<cpu::AddressSpace> space, std::shared_ptr<MemoryBudget> run, uint64_t limit)
    : space_(std::move(space)), run_(std::move(run)), limit_(limit) {}

bool Memory::charge(uint64_t own, uint64_t mapped) {
  if (mapped > limit_ - std::min(limit_, mapped_)) {
    refusal_ = Refusal::ProcessCap;
    return false;
  }
  if (run_ && own && !run_->take(own)) {
    refusal_ = Refusal::RunCap;
    return false;
  }
  mapped_ += mapped;
  return true;
}

std::string Memory::refusal_text() const {
  switch (refusal_) {
    case Refusal::NoSpace: return "no room in the address space";
    case Refusal::ProcessCap:
      return "the process's memory cap (--max-process-memory, " + std::to_string(limit_ >> 20) + " MiB) is reached";
    case Refusal::RunCap:
      return "the run's memory cap (--max-memory, " + std::to_string(run_ ? run_->limit() >> 20 : 0) +
             " MiB) is reached";
    case Refusal::None: break;
  }
  return "no memory was refused";
}

void Memory::uncharge(const Region& r) {
  mapped_ -= std::min<uint64_t>(mapped_, r.size);
  if (run_ && !r.shared) run_->give(r.size);
}

Memory::~Memory() {
  // The engine's space goes first, while the host pages it maps are still
  // alive: it never touches them again, and its regions need not be
  // unmapped one by one before it goes (with Unicorn each unmap rebuilds
  // the whole memory map: a good part of a short process's end).
  space_.reset();
  for (auto& [base, r] : regions_) uncharge(r);
}

std::optional<uint32_t> Memory::find_free(uint32_t size, uint32_t align, uint32_t hint, uint32_t guard) const {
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

void Memory::map_region(Region r) {
  if (r.stack_arena) {
    map_arena(r);
    regions_.emplace(r.base, std::move(r));
    return;
  }
  // One engine mapping for each run of pages with the same rights: a
  // mapping that protect splits afterwards costs the engine several (each
  // split takes the old mapping out and puts its pieces in).
  uint64_t at = r.base, end = uint64_t(r.base) + r.size;
  try {
    while (at < end) {
      uint32_t p = r.perms_at(static_cast<uint32_t>(at));
      uint64_t stop = at + kPageSize;
      while (stop < end && r.perms_at(static_cast<uint32_t>(stop)) == p) stop += kPageSize;
      space_->map(static_cast<uint32_t>(at), *r.pages, r.offset + static_cast<uint32_t>(at - r.base),
                  static_cast<uint32_t>(stop - at), p);
      at = stop;
    }
  } catch (...) {
    try {
      if (at > r.base) space_->unmap(r.base, static_cast<uint32_t>(at - r.base));
    } catch (...) {
    }
    throw;
  }
  regions_.emplace(r.base, std::move(r));
}

std::optional<uint32_t> Memory::allocate(uint32_t size, uint32_t perms, std::string name, uint32_t align,
                                         uint32_t hint, uint32_t guard_below) {
  return allocate_prepared(size, perms, std::move(name), align, nullptr, hint, guard_below);
}

std::optional<uint32_t> Memory::allocate_prepared(uint32_t size, uint32_t perms, std::string name, uint32_t align,
                                                  const Prepare& prepare, uint32_t hint, uint32_t guard_below) {
  if (size == 0) size = 1;
  refusal_ = Refusal::None;
  auto base = find_free(size, align < kPageSize ? kPageSize : align, hint, guard_below);
  if (!base) {
    refusal_ = Refusal::NoSpace;
    return std::nullopt;
  }
  Region r;
  r.base = *base;
  r.size = static_cast<uint32_t>(round_up(size, kPageSize));
  if (!charge(r.size, r.size)) return std::nullopt;
  try {
    r.perms.assign(r.size / kPageSize, static_cast<uint8_t>(perms));
    r.name = std::move(name);
    r.pages = std::make_shared<cpu::HostPages>(r.size);
    if (prepare) prepare(r.base, std::span<uint8_t>(r.host(), r.size), std::span<uint8_t>(r.perms));
    map_region(std::move(r));
  } catch (...) {
    uncharge(r);
    throw;
  }
  return base;
}

std::optional<uint32_t> Memory::attach(std::shared_ptr<cpu::HostPages> pages, uint32_t perms, std::string name) {
  refusal_ = Refusal::None;
  auto base = find_free(static_cast<uint32_t>(pages->size()), kPageSize, kUserBase, 0);
  if (!base) {
    refusal_ = Refusal::NoSpace;
    return std::nullopt;
  }
  Region r;
  r.base = *base;
  r.size = static_cast<uint32_t>(pages->size());
  r.shared = true;
  // The block's pages are the run's already; the window is this process's.
  if (!charge(0, r.size)) return std::nullopt;
  try {
    r.perms.assign(r.size / kPageSize, static_cast<uint8_t>(perms));
    r.name = std::move(name);
    r.pages = std::move(pages);
    map_region(std::move(r));
  } catch (...) {
    uncharge(r);
    throw;
  }
  return base;
}

// An arena is one engine mapping, read and write: its free pages and the
// pages below its stacks have no rights in the table alone (kernel calls
// refuse them), which spares the engine a mapping per stack. Pages of
// stacks the program protected get their own rights in the engine.
void Memory::map_arena(const Region& r) {
  space_->map(r.base, *r.pages, r.offset, r.size, cpu::kRead | cpu::kWrite);
  if (!r.engine_rights_differ) return;
  for (auto it = stacks_.lower_bound(r.base); it != stacks_.end() && it->first - r.base < r.size; ++it)
    for (uint64_t at = it->first, end = uint64_t(it->first) + it->second; at < end;) {
      uint32_t p = r.perms_at(static_cast<uint32_t>(at));
      uint64_t stop = at + kPageSize;
      while (stop < end && r.perms_at(static_cast<uint32_t>(stop)) == p) stop += kPageSize;
      if (p != (cpu::kRead | cpu::kWrite))
        space_->protect(static_cast<uint32_t>(at), static_cast<uint32_t>(stop - at), p);
      at = stop;
    }
}

std::optional<uint32_t> Memory::carve(const Region& arena, uint32_t size) const {
  // First fit: a free page (below the stack) and the stack's pages.
  uint64_t need = uint64_t(size) + kPageSize, at = arena.base, end = uint64_t(arena.base) + arena.size;
  for (auto it = stacks_.lower_bound(arena.base); it != stacks_.end() && it->first < end; ++it) {
    if (at + need <= uint64_t(it->first) - kPageSize) break;
    at = uint64_t(it->first) + it->second;
  }
  if (at + need > end) return std::nullopt;
  return static_cast<uint32_t>(at + kPageSize);
}

void Memory::discard(const Region& r, uint32_t address, uint32_t size) {
  // The host takes the pages back; they read as zeros when next touched.
  uint8_t* host = r.host() + (address - r.base);
  // Pages in the shared memory file are freed in the file, for the runner
  // that maps them too.
  int how = r.pages->shared() ? MADV_REMOVE : MADV_DONTNEED;
  if (madvise(host, size, how) != 0) std::memset(host, 0, size);
}

std::optional<uint32_t> Memory::allocate_stack(uint32_t size) {
  refusal_ = Refusal::None;
  uint32_t want = static_cast<uint32_t>(round_up(std::max<uint32_t>(size, 1), kPageSize));
  std::optional<uint32_t> at;
  Region* arena = nullptr;
  for (uint32_t a : arenas_) {
    Region& r = regions_.at(a);
    if ((at = carve(r, want))) {
      arena = &r;
      break;
    }
  }
  if (!arena) {
    uint64_t bytes = std::max<uint64_t>(kStackArena, round_up(uint64_t(want) + kPageSize, 1u << 20));
    if (bytes > kUserLimit) {
      refusal_ = Refusal::NoSpace;
      return std::nullopt;
    }
    auto base = find_free(static_cast<uint32_t>(bytes), kPageSize, 0xA0000000, kPageSize);
    if (!base) {
      refusal_ = Refusal::NoSpace;
      return std::nullopt;
    }
    // The whole arena may become resident: it is charged as it is mapped.
    // Near a cap, an arena just large enough for this stack.
    if (!charge(bytes, bytes)) {
      bytes = uint64_t(want) + kPageSize;
      if (!charge(bytes, bytes)) return std::nullopt;
    }
    Region r;
    r.base = *base;
    r.size = static_cast<uint32_t>(bytes);
    r.stack_arena = true;
    try {
      r.perms.assign(r.size / kPageSize, cpu::kNone);
      r.name = "thread stacks";
      r.pages = std::make_shared<cpu::HostPages>(r.size);
      map_region(std::move(r));
    } catch (...) {
      uncharge(r);
      throw;
    }
    arena = &regions_.at(*base);
    arenas_.insert(*base);
    at = carve(*arena, want);
  }
  stacks_.emplace(*at, want);
  for (uint64_t a = *at; a < uint64_t(*at) + want; a += kPageSize)
    arena->perms[(a - arena->base) / kPageSize] = cpu::kRead | cpu::kWrite;
  // What the program left in its arena's free pages does not reach a new
  // thread.
  discard(*arena, *at, want);
  if (arena->engine_rights_differ) space_->protect(*at, want, cpu::kRead | cpu::kWrite);
  return at;
}

bool Memory::release_stack(uint32_t base) {
  auto it = stacks_.find(base);
  if (it == stacks_.end()) return false;
  uint32_t size = it->second;
  stacks_.erase(it);
  Region& r = regions_.at(find(base)->base);
  for (uint64_t a = base; a < uint64_t(base) + size; a += kPageSize) r.perms[(a - r.base) / kPageSize] = cpu::kNone;
  discard(r, base, size);
  if (r.engine_rights_differ) space_->protect(base, size, cpu::kRead | cpu::kWrite);
  return true;
}

void Memory::release(uint32_t base) {
  auto it = regions_.find(base);
  if (it == regions_.end()) return;
  if (it->second.stack_arena) {
    arenas_.erase(base);
    stacks_.erase(stacks_.lower_bound(base), stacks_.lower_bound(base + it->second.size));
  }
  space_->unmap(it->second.base, it->second.size);
  if (last_ == &it->second) last_ = nullptr;
  uncharge(it->second);
  regions_.erase(it);
}

bool Memory::protect(uint32_t base, uint32_t size, uint32_t perms) {
  if (base % kPageSize || size % kPageSize || !valid(base, size)) return false;
  // The table is the truth a fork copies and the kernel checks: change it
  // first, then the engine, region by region.
  uint64_t at = base, end = uint64_t(base) + size;
  while (at < end) {
    Region& r = regions_.find(find(static_cast<uint32_t>(at))->base)->second;
    if (r.stack_arena) r.engine_rights_differ = true;
    uint64_t stop = std::min<uint64_t>(end, uint64_t(r.base) + r.size);
    for (uint64_t a = at; a < stop; a += kPageSize) r.perms[(a - r.base) / kPageSize] = static_cast<uint8_t>(perms);
    space_->protect(static_cast<uint32_t>(at), static_cast<uint32_t>(stop - at), perms);
    at = stop;
  }
  return true;
}

bool Memory::allows(uint32_t address, uint32_t size, uint32_t perms) const {
  if (!valid(address, size)) return false;
  uint64_t end = uint64_t(address) + (size ? size : 1);
  for (uint64_t a = address & ~uint64_t(kPageSize - 1); a < end; a += kPageSize)
    if ((find(static_cast<uint32_t>(a))->perms_at(static_cast<uint32_t>(a)) & perms) != perms) return false;
  return true;
}

const Region* Memory::find(uint32_t address) const {
  if (last_ && address - last_->base < last_->size) return last_;
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  const Region& r = it->second;
  if (address - r.base >= r.size) return nullptr;
  last_ = &r;
  return &r;
}

bool Memory::copy_from(const Memory& other) {
  uint64_t own = 0, mapped = 0;
  for (auto& [base, src] : other.regions_) {
    mapped += src.size;
    if (!src.shared) own += src.size;
  }
  // The whole copy is charged at once, before any page is made; each
  // region gives its part back when it goes.
  refusal_ = Refusal::None;
  if (!charge(own, mapped)) return false;
  // The arenas' stacks first: mapping an arena reads them.
  arenas_ = other.arenas_;
  stacks_ = other.stacks_;
  uint64_t done = 0;
  try {
    for (auto& [base, src] : other.regions_) {
      Region r = src;
      if (!src.shared) {
        r.pages = std::make_shared<cpu::HostPages>(src.size);
        r.offset = 0;
        if (src.pages->shared()) copy_written(*r.pages, *src.pages, src.offset, src.size);
        else copy_touched(r.pages->data(), src.host(), src.size);
      }
      map_region(std::move(r));
      done += src.size;
    }
  } catch (...) {
    // Regions mapped so far give theirs back with the Memory; the rest now.
    uint64_t rest_own = 0, rest = 0;
    uint64_t at = 0;
    for (auto& [base, src] : other.regions_) {
      if (at >= done) {
        rest += src.size;
        if (!src.shared) rest_own += src.size;
      }
      at += src.size;
    }
    mapped_ -= std::min(mapped_, rest);
    if (run_) run_->give(rest_own);
    throw;
  }
  return true;
}

uint8_t* Memory::host_span(uint32_t address, uint32_t size) const {
  const Region* r = find(address);
  if (!r) return nullptr;
  if (uint64_t(address - r->base) + size > r->size) return nullptr;
  return r->host() + (address - r->base);
}

bool Memory::valid(uint32_t address, uint32_t size) const {
  uint64_t a = address, end = uint64_t(address) + size;
  while (a < end) {
    const Region* r = find(static_cast<uint32_t>(a));
    if (!r) return false;
    a = uint64_t(r->base) + r->size;
  }
  return end <= 0x100000000ull;
}

template <class Copy>
void Memory::each_piece(uint32_t address, size_t size, Copy copy) const {
  if (!valid(address, static_cast<uint32_t>(size))) throw BadAddress(address, static_cast<uint32_t>(size));
  size_t done = 0;
  while (done < size) {
    uint32_t a = address + static_cast<uint32_t>(done);
    const Region* r = find(a);
    size_t n = std::min<size_t>(size - done, r->size - (a - r->base));
    copy(*r, a, done, n);
    done += n;
  }
}

void Memory::written(const Region& r, uint32_t address, uint32_t size) {
  uint64_t end = uint64_t(address) + size;
  for (uint64_t a = address & ~uint64_t(kPageSize - 1); a < end; a += kPageSize)
    if (r.perms_at(static_cast<uint32_t>(a)) & cpu::kExec) {
      space_->code_written(address, size);
      return;
    }
}

void Memory::read(uint32_t address, std::span<uint8_t> out) const {
  each_piece(address, out.size(), [&](const Region& r, uint32_t a, size_t done, size_t n) {
    std::memcpy(out.data() + done, r.host() + (a - r.base), n);
  });
}

void Memory::write(uint32_t address, std::span<const uint8_t> in) {
  each_piece(address, in.size(), [&](const Region& r, uint32_t a, size_t done, size_t n) {
    std::memcpy(r.host() + (a - r.base), in.data() + done, n);
    written(r, a, static_cast<uint32_t>(n));
  });
}

void Memory::fill(uint32_t address, uint32_t size, uint8_t value) {
  each_piece(address, size, [&](const Region& r, uint32_t a, size_t, size_t n) {
    std::memset(r.host() + (a - r.base), value, n);
    written(r, a, static_cast<uint32_t>(n));
  });
}

uint32_t Memory::read32(uint32_t address) const {
  uint8_t b[4];
  // Most words lie inside one region: one look-up, no piecing together.
  if (const Region* r = find(address); r && r->size - (address - r->base) >= 4)
    std::memcpy(b, r->host() + (address - r->base), 4);
  else
    read(address, b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void Memory::write32(uint32_t address, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  if (const Region* r = find(address); r && r->size - (address - r->base) >= 4) {
    std::memcpy(r->host() + (address - r->base), b, 4);
    written(*r, address, 4);
  } else {
    write(address, b);
  }
}

uint8_t Memory::read8(uint32_t address) const {
  uint8_t b;
  read(address, {&b, 1});
  return b;
}

void Memory::write8(uint32_t address, uint8_t v) { write(address, {&v, 1}); }

std::optional<std::string> Memory::string(uint32_t address, size_t max_len) const {
  std::string s;
  uint64_t a = address;
  while (true) {
    if (a >= 0x100000000ull) return std::nullopt;
    const Region* r = find(static_cast<uint32_t>(a));
    if (!r) return std::nullopt;
    const uint8_t* p = r->host() + (a - r->base);
    size_t avail = r->size - (a - r->base);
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

}  // namespace quoll::kernel
