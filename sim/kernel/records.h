// The records the library and the kernel share (quoll/kernel_abi.h), as the
// kernel reaches them in a process's memory: whole records copied in and
// out, and the offsets of the words it touches one at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include <quoll/kernel_abi.h>

#include "kernel/memory.h"

namespace quoll::kernel {

// The records are little-endian words, copied byte for byte.
static_assert(std::endian::native == std::endian::little, "guest records are copied as host records");
static_assert(kUserBase == QUOLL_USER_BASE, "the address space and the library agree on where user code begins");

// Offsets in the user area of the signal table's words.
constexpr uint32_t kUAreaSize = sizeof(UAREA);
constexpr uint32_t kUAreaSigBits = UAREA_SIG_BITS;
constexpr uint32_t uarea_sig_handler(int n) { return static_cast<uint32_t>(UAREA_SIG_HANDLER(n)); }

// Gate 0x50: where the record's words lie, and where the caller's return
// address lies from ESP at the interrupt.
constexpr uint32_t kScParamType = offsetof(SC_PARAM, nType);
constexpr uint32_t kScParamParam = offsetof(SC_PARAM, dwParam);
constexpr uint32_t kScParamResult = offsetof(SC_PARAM, nResult);
constexpr uint32_t kGate50Return = GATE50_RETURN_OFFSET;
// Gate 0x52: the caller's return address lies just below the argument block.
constexpr uint32_t kGate52ReturnBelow = -(GATE52_RETURN_OFFSET);

template <typename T>
T read_record(const Memory& memory, uint32_t address) {
  static_assert(std::is_trivially_copyable_v<T>);
  T r;
  memory.read(address, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return r;
}

template <typename T>
void write_record(Memory& memory, uint32_t address, const T& r) {
  static_assert(std::is_trivially_copyable_v<T>);
  memory.write(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&r), sizeof r));
}

}  // namespace quoll::kernel
