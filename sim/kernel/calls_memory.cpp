// Process memory: the guest heap behind malloc and free.
#include "kernel/kernel.h"
#include "util/text.h"

namespace quoll::kernel {

namespace {

CallResult sys_malloc(Call& c) {
  auto a = c.process.heap->allocate(c.word(0));
  // Running out answers 0 rather than failure(), since a C program tests malloc's result for null.
  // The cast keeps the bits, so an address such as 0x80001000 is merely negative as an int32_t.
  return CallResult::of(a ? static_cast<int32_t>(*a) : 0);
}

CallResult sys_free(Call& c) {
  uint32_t addr = c.word(0);
  // C lets a program free a null pointer, so this succeeds without asking the heap, which would
  // otherwise have to classify address 0.
  if (addr == 0) return CallResult::of(0);
  // A refused free warns with the caller's location and returns failure; the process is not ended
  // here.
  switch (c.process.heap->release(addr)) {
    case GuestHeap::FreeResult::Freed: return CallResult::of(0);
    case GuestHeap::FreeResult::Double:
      c.machine.warn() << "process " << c.process.pid << ": free of " << hex(addr) << ", which was already freed, at " << c.process.describe(c.eip) << "; refused\n";
      return CallResult::failure();
    case GuestHeap::FreeResult::Unknown:
      c.machine.warn() << "process " << c.process.pid << ": free of " << hex(addr) << ", which is not a heap block, at " << c.process.describe(c.eip) << "; refused\n";
      return CallResult::failure();
  }
  // Each case above returns, so this is reached only by a value outside the three listed.
  return CallResult::failure();
}

}  // namespace

void register_memory_calls(Dispatcher& d) {
  d.set_handler_at_once(Kcall::MALLOC, &sys_malloc);
  d.set_handler_at_once(Kcall::FREE, &sys_free);
}

}  // namespace quoll::kernel
