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
  constexpr bool present() const { return number != 0; }
  // The count gate 0x52 delivers: the argument words and the number word.
  constexpr int gate52_count() const { return argc + 1; }
};

constexpr int kMaxCall = 70;

// The calls by name, for the kernel's own code: a handler is registered for
// Kcall::OPEN, never for a bare number.
enum class Kcall : int {
#define KCALL(num, name, gate, argc, ...) name = num,
#include <quoll/kernel_calls.def>
#undef KCALL
};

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

namespace detail {
// A number twice in the list, or one outside 1..kMaxCall, stops the build:
// the table is made at compile time and this throw cannot be evaluated there.
constexpr void put(std::array<CallInfo, kMaxCall + 1>& t, const CallInfo& c) {
  if (c.number < 1 || c.number > kMaxCall) throw "kernel_calls.def: a call number outside 1..kMaxCall";
  if (t[static_cast<size_t>(c.number)].present()) throw "kernel_calls.def: a call number listed twice";
  t[static_cast<size_t>(c.number)] = c;
}
}  // namespace detail

// Indexed by call number; entries for numbers that are no call stay empty.
inline constexpr std::array<CallInfo, kMaxCall + 1> kCalls = [] {
  std::array<CallInfo, kMaxCall + 1> t{};
  using enum ArgKind;
#define KCALL(num, name, gate, argc, ...) detail::put(t, detail::make(num, #name, gate, argc __VA_OPT__(, ) __VA_ARGS__));
#include <quoll/kernel_calls.def>
#undef KCALL
  return t;
}();

inline const CallInfo* find_call(uint32_t number) {
  if (number == 0 || number > kMaxCall || !kCalls[number].present()) return nullptr;
  return &kCalls[number];
}

}  // namespace quoll::kernel
