// Thread and process identity, aliases, snapshots and CPU usage.
#include "kernel/kernel.h"

namespace quoll::kernel {

void register_thread_calls(Dispatcher& d) { (void)d; }

}  // namespace quoll::kernel
