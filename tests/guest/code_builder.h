// Straight-line guest functions for tests: calls of module functions with
// constant or remembered arguments, results kept in memory words, marks in
// a log. Enough to write a thread or a second process that does a few
// library calls in order, or a signal handler that records its argument.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quoll::testing {

// An argument: a constant, or the word at a guest address (read when the
// call is made).
struct Arg {
  uint32_t value;
  bool memory = false;
  static Arg at(uint32_t address) { return {address, true}; }
  Arg(uint32_t v) : value(v) {}  // NOLINT: constants are the common case
  Arg(uint32_t v, bool m) : value(v), memory(m) {}
};

class Code {
 public:
  // cdecl call of the function at `fn`; the caller removes the arguments.
  Code& call(uint32_t fn, std::initializer_list<Arg> args) {
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
      if (it->memory) put({0xFF, 0x35}), word(it->value);  // push dword [m]
      else put({0x68}), word(it->value);                  // push imm32
    }
    put({0xB8}), word(fn);                                 // mov eax, fn
    put({0xFF, 0xD0});                                     // call eax
    if (args.size()) put({0x83, 0xC4, static_cast<uint8_t>(4 * args.size())});
    return *this;
  }
  // The word at `address` = EAX (the last call's result).
  Code& keep(uint32_t address) {
    put({0xA3}), word(address);
    return *this;
  }
  // Appends `value` to the log whose next free slot's address is in the
  // word at `cursor`.
  Code& mark(uint32_t cursor, uint32_t value) {
    put({0x8B, 0x0D}), word(cursor);   // mov ecx, [cursor]
    put({0xC7, 0x01}), word(value);    // mov dword [ecx], value
    put({0x83, 0x05}), word(cursor), put({0x04});  // add dword [cursor], 4
    return *this;
  }
  // Appends the first stack argument of the function being built.
  Code& mark_arg(uint32_t cursor) {
    put({0x8B, 0x44, 0x24, 0x04});     // mov eax, [esp+4]
    put({0x8B, 0x0D}), word(cursor);   // mov ecx, [cursor]
    put({0x89, 0x01});                 // mov [ecx], eax
    put({0x83, 0x05}), word(cursor), put({0x04});
    return *this;
  }
  // [address] |= bits, as one locked instruction.
  Code& set_bits(uint32_t address, uint32_t bits) {
    put({0xF0, 0x81, 0x0D}), word(address), word(bits);
    return *this;
  }
  // [address] += 1, plainly (a read, an add and a write that a switch of
  // threads can split).
  Code& increment(uint32_t address) {
    put({0x8B, 0x0D}), word(address);  // mov ecx, [address]
    put({0x41});                       // inc ecx
    put({0x89, 0x0D}), word(address);  // mov [address], ecx
    return *this;
  }
  // The word at `to` = the word at `from`.
  Code& copy(uint32_t from, uint32_t to) {
    put({0x8B, 0x0D}), word(from);     // mov ecx, [from]
    put({0x89, 0x0D}), word(to);       // mov [to], ecx
    return *this;
  }
  // The word at [pointer] + offset = value.
  Code& store_through(uint32_t pointer, uint32_t offset, uint32_t value) {
    put({0x8B, 0x0D}), word(pointer);  // mov ecx, [pointer]
    put({0xC7, 0x81}), word(offset), word(value);  // mov dword [ecx+offset], value
    return *this;
  }
  // The word at `to` = the word at [pointer] + offset.
  Code& load_through(uint32_t pointer, uint32_t offset, uint32_t to) {
    put({0x8B, 0x0D}), word(pointer);  // mov ecx, [pointer]
    put({0x8B, 0x81}), word(offset);   // mov eax, [ecx+offset]
    put({0xA3}), word(to);             // mov [to], eax
    return *this;
  }
  // Appends the word at `address` to the log at `cursor`.
  Code& mark_word(uint32_t cursor, uint32_t address) {
    put({0xA1}), word(address);        // mov eax, [address]
    return mark_eax(cursor);
  }
  // Appends [a] - [b] to the log at `cursor`.
  Code& mark_difference(uint32_t cursor, uint32_t a, uint32_t b) {
    put({0xA1}), word(a);              // mov eax, [a]
    put({0x2B, 0x05}), word(b);        // sub eax, [b]
    return mark_eax(cursor);
  }
  // Appends the word that the word at `queue` points to, and moves `queue`
  // on to the next word.
  Code& take(uint32_t cursor, uint32_t queue) {
    put({0x8B, 0x0D}), word(queue);    // mov ecx, [queue]
    put({0x8B, 0x01});                 // mov eax, [ecx]
    put({0x83, 0x05}), word(queue), put({0x04});
    return mark_eax(cursor);
  }
  Code& mark_eax(uint32_t cursor) {
    put({0x8B, 0x0D}), word(cursor);   // mov ecx, [cursor]
    put({0x89, 0x01});                 // mov [ecx], eax
    put({0x83, 0x05}), word(cursor), put({0x04});
    return *this;
  }
  // Repeats the code added by `body` `times` times (counter in a word of
  // guest memory, so the body may call functions).
  template <typename F>
  Code& repeat(uint32_t counter, uint32_t times, F body) {
    put({0xC7, 0x05}), word(counter), word(times);  // mov dword [counter], times
    size_t top = bytes_.size();
    body(*this);
    put({0xFF, 0x0D}), word(counter);               // dec dword [counter]
    put({0x0F, 0x85});                              // jnz top
    int32_t rel = static_cast<int32_t>(top) - static_cast<int32_t>(bytes_.size() + 4);
    word(static_cast<uint32_t>(rel));
    return *this;
  }
  Code& ret(uint32_t result = 0) {
    put({0xB8}), word(result);  // mov eax, result
    put({0xC3});
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put(std::initializer_list<uint8_t> b) { bytes_.insert(bytes_.end(), b); }
  void word(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace quoll::testing
