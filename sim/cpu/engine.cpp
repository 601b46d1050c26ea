#include "cpu/engine.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "cpu/unicorn/unicorn_engine.h"

namespace quoll::cpu {

namespace {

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

}  // namespace

HostPages::HostPages(size_t size) : size_((size + kPageSize - 1) / kPageSize * kPageSize) {
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

HostPages::~HostPages() {
  if (data_) munmap(data_, size_);
}

FpuState FpuState::reset() {
  FpuState f;
  uint16_t cw = 0x037F;
  uint32_t mxcsr = 0x1F80, mask = 0xFFFF;
  std::memcpy(f.fxsave.data(), &cw, 2);
  std::memcpy(f.fxsave.data() + 24, &mxcsr, 4);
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

std::unique_ptr<Engine> make_engine(const EngineOptions& o) {
  if (o.name == "unicorn") return make_unicorn_engine(o);
  throw CpuError("no CPU engine is called \"" + o.name + "\" (there is \"unicorn\")");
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
  if (vector >= 32) {
    char b[8];
    std::snprintf(b, sizeof b, " 0x%02x", vector & 0xFFu);
    f.detail += b;
  }
  return f;
}

}  // namespace quoll::cpu
