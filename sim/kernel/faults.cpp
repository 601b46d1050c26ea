#include "kernel/faults.h"

#include <sstream>

#include "util/text.h"

namespace quoll::kernel {

std::string fault_report(const Process& p, const Thread& t, const cpu::Fault& f) {
  std::ostringstream os;
  os << "process " << p.pid << " (" << printable(p.name) << ") thread " << t.tid << " faulted: " << f.detail;
  switch (f.kind) {
    case cpu::FaultKind::UnmappedRead: case cpu::FaultKind::UnmappedWrite:
    case cpu::FaultKind::ProtectedRead: case cpu::FaultKind::ProtectedWrite:
      os << " at address " << hex32(f.address);
      if (const Region* r = p.memory->find(f.address); r && r->perms_at(f.address) == 0 && r->name == "stack guard")
        os << " (stack overflow)";
      break;
    default: break;
  }
  os << ", eip " << p.describe(f.eip);
  if (!p.init_running.empty()) os << ", in the entry point of " << printable(p.init_running);
  return os.str();
}

}  // namespace quoll::kernel
