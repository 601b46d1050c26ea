// Delays and the virtual clock.
#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

// The thread waits until the virtual clock reaches the deadline; when every
// thread waits, the machine jumps the clock to the earliest deadline, so a
// delay costs no host time. A delay of 0 returns at once.
CallResult sys_delay(Call& c) {
  uint32_t ms = c.word(0);
  if (ms == 0) return CallResult::of(0);
  uint64_t until = c.machine.now_ms() + ms;
  Machine& m = c.machine;
  c.thread.deadline = until;
  c.thread.wait_reason = "in delay(" + std::to_string(ms) + ")";
  c.thread.wait = [&m, until]() -> std::optional<int32_t> {
    if (m.now_ms() >= until) return 0;
    return std::nullopt;
  };
  return CallResult::block();
}

}  // namespace

void register_time_calls(Dispatcher& d) { d.set_handler(Kcall::DELAY, &sys_delay); }

}  // namespace quoll::kernel
