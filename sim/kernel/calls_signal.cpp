// Signals: raising one in a process, and pause (call 26), the call in which
// signals are delivered.
//
// A process's signal table lies in its user area (registered with call 3):
// a word of pending bits, then 32 handler addresses and 32 handler
// arguments. The kernel only sets pending bits; the library's scan
// (user_signal_handling) runs the handlers and clears the bits. The kernel
// runs that scan in a thread that returns from pause, on the thread's own
// stack, just before the call returns.
#include <cstring>

#include "kernel/ipc.h"

namespace quoll::kernel {

namespace {

constexpr uint32_t kSigTbl = 405;      // offset of the signal table in the user area
constexpr uint32_t kSigBits = kSigTbl + 4;
constexpr uint32_t kSigHandler = kSigTbl + 8;
constexpr uint32_t kUAreaSize = 669;
constexpr uint32_t kHandlerFloor = 0x80000000u;

uint32_t user_area(Process& p) {
  uint32_t ua = p.r3_export[2];
  return ua && p.memory->valid(ua, kUAreaSize) ? ua : 0;
}

// A pending signal whose handler the scan would call.
bool deliverable(Process& p) {
  uint32_t ua = user_area(p);
  if (!ua) return false;
  uint32_t bits = p.memory->read32(ua + kSigBits);
  for (int n = 0; n < 32; ++n) {
    if (!(bits & (1u << n))) continue;
    uint32_t h = p.memory->read32(ua + kSigHandler + 4 * static_cast<uint32_t>(n));
    if (h & kHandlerFloor) return true;
  }
  return false;
}

// Code the scan returns into: drops its argument, then returns to where the
// thread left pause, taking the 12-byte record off the stack on the way
// (add esp, 4; ret 12).
uint32_t signal_return(IpcState& st, Process& p) {
  if (auto it = st.signal_return.find(p.pid); it != st.signal_return.end()) return it->second;
  auto page = p.memory->allocate(cpu::kPageSize, cpu::kRead | cpu::kExec, "signal return");
  if (!page) return 0;
  static const uint8_t code[] = {0x83, 0xC4, 0x04, 0xC2, 0x0C, 0x00};
  std::memcpy(p.memory->host_span(*page, sizeof code), code, sizeof code);
  st.signal_return[p.pid] = *page;
  return *page;
}

// Diverts the blocked thread `t`, which is about to return from pause, into
// user_signal_handling(&record), the record being a copy of the process's
// R3_EXPORT on the thread's stack. The scan is a C function: it may change
// EAX, ECX, EDX and the flags, which gate 0x50 lets the kernel change too.
void divert_into_scan(IpcState& st, Process& p, Thread& t) {
  auto scan = p.resolve("ulib.mod", "user_signal_handling");
  uint32_t back = signal_return(st, p);
  if (!scan || !back || !user_area(p)) return;
  p.machine.switch_to(p, t);
  cpu::Regs r = p.engine->regs();
  uint32_t record = r.esp - 12, esp = record - 12;
  if (!p.memory->valid(esp, 24)) return;
  for (uint32_t i = 0; i < 3; ++i) p.memory->write32(record + 4 * i, p.r3_export[i]);
  p.memory->write32(esp + 8, r.eip);  // where pause returns to
  p.memory->write32(esp + 4, record);
  p.memory->write32(esp, back);
  p.engine->set_reg_esp_eip(esp, *scan);
}

// Returns when a signal is raised in the process after the call began, or
// at once when a signal is already pending with a handler to run; then 0.
CallResult sys_pause(Call& c) {
  Machine& m = c.machine;
  IpcState& st = ipc_state(m);
  uint32_t pid = c.process.pid;
  uint64_t seen = st.signals_raised[pid];
  Process* p = &c.process;
  Thread* t = &c.thread;
  bool ready = deliverable(c.process);
  t->wait_reason = "in pause";
  t->wait = [&m, p, t, pid, seen, ready]() -> std::optional<int32_t> {
    IpcState& st = ipc_state(m);
    if (!ready && st.signals_raised[pid] == seen) return std::nullopt;
    if (deliverable(*p)) divert_into_scan(st, *p, *t);
    return 0;
  };
  return CallResult::block();
}

}  // namespace

RaiseResult raise_signal(Machine& m, Process& p, int n) {
  if (n < 0 || n > 31) return RaiseResult::BadNumber;
  if (p.exited) return RaiseResult::Ended;
  uint32_t ua = user_area(p);
  if (!ua) return RaiseResult::NoUserArea;
  p.memory->write32(ua + kSigBits, p.memory->read32(ua + kSigBits) | (1u << n));
  ++ipc_state(m).signals_raised[p.pid];
  return RaiseResult::Raised;
}

void register_signal_calls(Dispatcher& d) { d.set_handler(26, &sys_pause); }

}  // namespace quoll::kernel
