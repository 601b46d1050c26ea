// The table of kernel calls, generated from the one list the library uses too.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quoll::kernel {

enum class ArgKind : uint8_t { INT, WORD, HALF, PTR, STR, BLK1, BLK2, BLK3 };

struct CallInfo {
  int number = 0;
  std::string_view name;   // "PRINTF"
  int gate = 0;            // 0x50 or 0x52
  int argc = 0;            // words after the call number (gate 0x52) or 1 (gate 0x50)
  std::array<ArgKind, 5> kinds{};
  bool present() const { return number != 0; }
  // The count gate 0x52 delivers: the argument words and the number word.
  int gate52_count() const { return argc + 1; }
};

constexpr int kMaxCall = 70;

namespace detail {
template <typename... K>
constexpr CallInfo make(int n, std::string_view name, int gate, int argc, K... k) {
  CallInfo c;
  c.number = n;
  c.name = name;
  c.gate = gate == 50 ? 0x50 : 0x52;
  c.argc = argc;
  ArgKind ks[] = {k..., ArgKind::WORD};
  for (int i = 0; i < static_cast<int>(sizeof...(K)) && i < 5; ++i) c.kinds[i] = ks[i];
  return c;
}
}  // namespace detail

// Indexed by call number; entries for numbers that are no call stay empty.
inline constexpr std::array<CallInfo, kMaxCall + 1> kCalls = [] {
  std::array<CallInfo, kMaxCall + 1> t{};
  using enum ArgKind;
#define KCALL(num, name, gate, argc, ...) t[num] = detail::make(num, #name, gate, argc __VA_OPT__(, ) __VA_ARGS__);
#include <quoll/kernel_calls.def>
#undef KCALL
  return t;
}();

inline const CallInfo* find_call(uint32_t number) {
  if (number == 0 || number > kMaxCall || !kCalls[number].present()) return nullptr;
  return &kCalls[number];
}

}  // namespace quoll::kernel
