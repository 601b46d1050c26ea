// A second host stack for the emulator. The Unicorn engine runs
// uc_emu_start on it, so that a hook can hand control back to the kernel
// (an exit) and be resumed where it stopped, with no exception crossing
// the emulator's frames.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOLL_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUOLL_FIBER_ASAN 1
#endif
#ifdef QUOLL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" void quoll_fiber_switch(void** save, void* to);

namespace quoll::cpu {

class Fiber {
 public:
  using Entry = void (*)(void* arg);
  // `entry(arg)` runs on the fiber's own stack from the first resume();
  // it must never return.
  Fiber(Entry entry, void* arg, size_t stack_size = 1u << 20);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From the caller's stack: runs the fiber until it yields.
  [[gnu::always_inline]] inline void resume();
  // From the fiber: back to the resume() that ran it.
  [[gnu::always_inline]] inline void yield();
  bool running() const { return running_; }
  // The stack stays mapped past the fiber's end, for the host process's
  // exit to take with the rest (one unmapping fewer at a short run's end).
  // Only for a fiber that will not run again.
  void leave_stack_to_exit() { stack_ = nullptr; }

 private:
  static void start(void* self);
  static constexpr size_t kGuard = 0x1000;

  Entry entry_;
  void* arg_;
  void* stack_ = nullptr;       // the mapping, a guard page at its bottom
  size_t mapped_ = 0;
  void* fiber_sp_ = nullptr;    // the fiber's saved stack pointer while it waits
  void* caller_sp_ = nullptr;   // resume()'s while the fiber runs
  bool running_ = false;
  // AddressSanitizer's view of the two stacks.
  void* fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  size_t caller_size_ = 0;
};

// Both are inline: every call and return less around a switch is one less
// return the processor mispredicts on the other stack.
void Fiber::resume() {
  running_ = true;
#ifdef QUOLL_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<uint8_t*>(stack_) + kGuard, mapped_ - kGuard);
#endif
  quoll_fiber_switch(&caller_sp_, fiber_sp_);
#ifdef QUOLL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::yield() {
  running_ = false;
#ifdef QUOLL_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fake_stack_, caller_bottom_, caller_size_);
#endif
  quoll_fiber_switch(&fiber_sp_, caller_sp_);
#ifdef QUOLL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

}  // namespace quoll::cpu
