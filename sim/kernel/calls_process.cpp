// Process and thread calls: exit, registration of the library's entries,
// ids, the start parameters, yielding.
#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

CallResult sys_exit(Call& c) {
  c.machine.end_process(c.process, c.integer(0));
  return CallResult::gone();
}

// The library registers its scheduler entry, thread-start entry and user
// area; the record exists only during the call, so the kernel copies it.
CallResult sys_export_r3_function(Call& c) {
  uint32_t rec = c.word(0);
  for (int i = 0; i < 3; ++i) c.process.r3_export[static_cast<size_t>(i)] = c.memory().read32(rec + 4u * static_cast<uint32_t>(i));
  c.process.r3_registered = true;
  return CallResult::of(0);
}

// Hands the registered record back; a process that registered nothing gets
// nothing written, and -1.
CallResult sys_get_r3_export(Call& c) {
  if (!c.process.r3_registered) return CallResult::failure();
  uint32_t rec = c.word(0);
  for (int i = 0; i < 3; ++i) c.memory().write32(rec + 4u * static_cast<uint32_t>(i), c.process.r3_export[static_cast<size_t>(i)]);
  return CallResult::of(0);
}

CallResult sys_copy_kexecve_param(Call& c) { return CallResult::of(static_cast<int32_t>(c.process.kexecve)); }
CallResult sys_get_cur_thread_id(Call& c) { return CallResult::of(static_cast<int32_t>(c.thread.tid)); }
CallResult sys_get_cur_process_id(Call& c) { return CallResult::of(static_cast<int32_t>(c.process.pid)); }

}  // namespace

void register_process_calls(Dispatcher& d) {
  d.set_handler(2, &sys_exit);
  d.set_handler(3, &sys_export_r3_function);
  d.set_handler(11, &sys_get_cur_thread_id);
  d.set_handler(48, &sys_copy_kexecve_param);
  d.set_handler(53, &sys_get_cur_process_id);
  d.set_handler(54, &sys_get_r3_export);
}

}  // namespace quoll::kernel
