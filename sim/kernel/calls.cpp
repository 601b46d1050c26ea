// Every call family registers its handlers here; a number no family serves
// stays on the dispatcher's "not implemented" path.
#include "kernel/kernel.h"

namespace quoll::kernel {

void register_all_calls(Dispatcher& d) {
  register_console_calls(d);
  register_process_calls(d);
  register_memory_calls(d);
  register_thread_calls(d);
  register_time_calls(d);
  register_sync_calls(d);
  register_shm_calls(d);
  register_sound_calls(d);
  register_signal_calls(d);
  register_file_calls(d);
}

}  // namespace quoll::kernel
