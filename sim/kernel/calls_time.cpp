// Delays and the virtual clock.
#include "kernel/kernel.h"

namespace quoll::kernel {

void register_time_calls(Dispatcher& d) { (void)d; }

}  // namespace quoll::kernel
