// Console calls.
#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

constexpr size_t kMaxPrint = 1u << 20;

CallResult sys_printf(Call& c) {
  auto s = c.string(0, kMaxPrint);
  if (!s) return CallResult::failure();
  c.machine.console().write(*s);
  return CallResult::of(static_cast<int32_t>(s->size()));
}

}  // namespace

void register_console_calls(Dispatcher& d) { d.set_handler(1, &sys_printf); }

}  // namespace quoll::kernel
