/*
 * Provides what the CPU engines have in common: the host memory behind guest pages, the initial
 * x87/SSE state, the choice of engine and the wording of faults. Guest memory is private and
 * anonymous until share_with_runners creates one memory file; from then on each new HostPages
 * takes a piece of that file and its destructor gives the piece back. Buffers made earlier stay
 * private, so sharing has to be switched on before any memory a runner must map.
 */
#include "cpu/engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "cpu/native/native_engine.h"
#include "cpu/unicorn/unicorn_engine.h"

namespace quoll::cpu {

namespace {

// The table covers vectors 0 to 19, so 20 to 31 get the general reserved name and 32 upwards count
// as software interrupts.
const char* vector_name(uint32_t v) {
  static const char* const names[] = {
      "divide error", "debug exception", "non-maskable interrupt", "breakpoint", "overflow",
      "bound range exceeded", "invalid opcode", "device not available", "double fault",
      "coprocessor segment overrun", "invalid TSS", "segment not present", "stack-segment fault",
      "general protection fault", "page fault", "reserved exception", "x87 floating-point error",
      "alignment check", "machine check", "SIMD floating-point exception"};
  if (v < sizeof names / sizeof names[0]) return names[v];
  if (v < 32) return "reserved exception";
  return "unexpected software interrupt";
}

// The memory file guest pages live in when a runner process maps them
// too: one sparse file for the whole run (the runners inherit it), pieces
// handed out by size and given back with their pages freed.
struct SharedFile {
  // Guards fd, next and spare, since pages may be made and destroyed on several host threads.
  std::mutex lock;
  int fd = -1;
  // End of the part handed out so far; it only grows, and freed pieces are reused through spare.
  uint64_t next = 0;
  std::map<uint64_t, std::vector<uint64_t>> spare;  // size -> offsets
  static constexpr uint64_t kSize = 1ull << 46;

  // Reuses a freed piece of exactly this size, else cuts a new one at next. Pieces are neither
  // split nor merged: a freed 0x2000 piece never serves a 0x1000 request.
  uint64_t take(uint64_t size) {
    std::lock_guard g(lock);
    auto it = spare.find(size);
    if (it != spare.end() && !it->second.empty()) {
      uint64_t at = it->second.back();
      it->second.pop_back();
      return at;
    }
    if (next + size > kSize) throw std::bad_alloc();
    uint64_t at = next;
    next += size;
    return at;
  }
  void give_back(uint64_t at, uint64_t size) {
    // The pages go back to the host, so a piece handed out again reads zeros.
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(size)) != 0)
      return;  // kept out of use rather than handed out with old bytes
    // Listed only after the hole is punched; the other way round, a new owner could take the piece
    // and then lose its bytes.
    std::lock_guard g(lock);
    spare[size].push_back(at);
  }
};

SharedFile& shared_file() {
  static SharedFile f;
  return f;
}

}  // namespace

// Repeated calls do nothing once the file exists. The descriptor is stored only after sizing
// succeeds, so a failed call leaves private memory in use and a later one can try again.
void HostPages::share_with_runners() {
  SharedFile& f = shared_file();
  std::lock_guard g(f.lock);
  if (f.fd >= 0) return;
  int fd = memfd_create("quoll-guest-memory", MFD_CLOEXEC);
  if (fd < 0) throw CpuError(std::string("cannot make the guest memory file: ") + std::strerror(errno));
  if (ftruncate(fd, static_cast<off_t>(SharedFile::kSize)) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    throw CpuError(std::string("cannot size the guest memory file: ") + std::strerror(e));
  }
  f.fd = fd;
}

int HostPages::shared_fd() {
  SharedFile& f = shared_file();
  std::lock_guard g(f.lock);
  return f.fd;
}

// Rounds up to whole pages: 0x1001 bytes become 0x2000.
HostPages::HostPages(size_t size) : size_((size + kPageSize - 1) / kPageSize * kPageSize) {
  int fd = shared_fd();
  void* p;
  if (fd >= 0) {
    offset_ = shared_file().take(size_);
    p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, static_cast<off_t>(offset_));
    if (p == MAP_FAILED) {
      shared_file().give_back(offset_, size_);
      throw std::bad_alloc();
    }
    shared_ = true;
  } else {
    p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  }
  data_ = static_cast<uint8_t*>(p);
}

namespace {
std::atomic<bool> g_pages_left_to_exit{false};
}  // namespace

void HostPages::leave_to_exit() { g_pages_left_to_exit.store(true, std::memory_order_relaxed); }

HostPages::~HostPages() {
  // On the early return the piece also stays off the spare list, as its mapping is still live.
  if (!data_ || g_pages_left_to_exit.load(std::memory_order_relaxed)) return;
  // Unmapped before the piece is given back, so this mapping can't reach bytes that a new owner
  // holds.
  munmap(data_, size_);
  if (shared_) shared_file().give_back(offset_, size_);
}

FpuState FpuState::reset() {
  FpuState f;
  uint16_t cw = 0x037F;
  uint32_t mxcsr = 0x1F80, mask = 0xFFFF;
  std::memcpy(f.fxsave.data(), &cw, 2);
  std::memcpy(f.fxsave.data() + 24, &mxcsr, 4);
  // The MXCSR mask field; the native engine copies these four bytes over the host's own, so saved
  // states compare equal across hosts.
  std::memcpy(f.fxsave.data() + 28, &mask, 4);
  return f;
}

uint16_t FpuState::control_word() const {
  uint16_t v;
  std::memcpy(&v, fxsave.data(), 2);
  return v;
}

uint16_t FpuState::status_word() const {
  uint16_t v;
  std::memcpy(&v, fxsave.data() + 2, 2);
  return v;
}

uint32_t FpuState::mxcsr() const {
  uint32_t v;
  std::memcpy(&v, fxsave.data() + 24, 4);
  return v;
}

std::string default_engine_name() {
  const char* e = std::getenv("QUOLL_CPU");
  // A variable set to an empty string counts as unset. The name isn't checked here; make_engine
  // rejects unknown ones.
  return e && *e ? e : "unicorn";
}

std::unique_ptr<Engine> make_engine(const EngineOptions& o) {
  if (o.name == "unicorn") return make_unicorn_engine(o);
  if (o.name == "native") return make_native_engine(o);
  if (o.name == "auto") {
    // The probe itself calls share_with_runners, so guest pages may live in the memory file even
    // when Unicorn is then chosen.
    if (native_engine_unavailable().empty()) return make_native_engine(o);
    return make_unicorn_engine(o);
  }
  throw CpuError("no CPU engine is called \"" + o.name + "\" (there are \"unicorn\", \"native\" and \"auto\")");
}

std::string describe(FaultKind k) {
  switch (k) {
    case FaultKind::UnmappedRead: return "read of unmapped memory";
    case FaultKind::UnmappedWrite: return "write to unmapped memory";
    case FaultKind::UnmappedFetch: return "execution of unmapped memory";
    case FaultKind::ProtectedRead: return "read of protected memory";
    case FaultKind::ProtectedWrite: return "write to read-only memory";
    case FaultKind::ProtectedFetch: return "execution of non-executable memory";
    case FaultKind::InvalidInstruction: return "invalid instruction";
    case FaultKind::CpuException: return "processor exception";
    case FaultKind::Other: return "emulator error";
  }
  return "fault";
}

Fault vector_fault(uint32_t vector, uint32_t eip) {
  Fault f;
  f.kind = FaultKind::CpuException;
  f.vector = vector;
  f.eip = eip;
  f.detail = vector_name(vector);
  // Software interrupts share one name, so the number is appended: 0x51 gives "unexpected software
  // interrupt 0x51". The mask keeps it to two digits, which fit the buffer.
  if (vector >= 32) {
    char b[8];
    std::snprintf(b, sizeof b, " 0x%02x", vector & 0xFFu);
    f.detail += b;
  }
  return f;
}

}  // namespace quoll::cpu
