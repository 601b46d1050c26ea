// Signals: raising one in a process, and pause (call 26), the call in which
// signals are delivered.
//
// A process's signal table lies in its user area (registered with call 3):
// a word of pending bits, then 32 handler addresses and 32 handler
// arguments. The kernel only sets pending bits; the library's scan
// (user_signal_handling) runs the handlers and clears the bits. The kernel
// runs that scan in a thread that returns from pause, on the thread's own
// stack, just before the call returns, and in one thread of the process at
// a time.
#include <cstring>

#include "kernel/ipc.h"

namespace quoll::kernel {

namespace {

uint32_t user_area(const Process& p) {
  uint32_t ua = p.r3_export.dwUAreaAddr;
  return ua && p.memory && p.memory->valid(ua, kUAreaSize) ? ua : 0;
}

// A pending signal whose handler the scan would call.
bool deliverable(Process& p) {
  uint32_t ua = user_area(p);
  if (!ua) return false;
  uint32_t bits = p.memory->read32(ua + kUAreaSigBits);
  for (int n = 0; n < SIG_COUNT; ++n) {
    if (!(bits & (1u << n))) continue;
    if (sig_handler_valid(p.memory->read32(ua + uarea_sig_handler(n)))) return true;
  }
  return false;
}

// The code the scan returns into: drops its argument, clears the word that
// tells the kernel a scan is under way, then returns to where the thread
// left pause, taking the R3_EXPORT record off the stack on the way
// (add esp, 4; mov dword [busy], 0; ret 12). The word lies in a page of its
// own: the code's page is not writable.
SignalDelivery* delivery(IpcState& st, Process& p) {
  SignalDelivery& d = st.signals[p.pid];
  if (d.back) return &d;
  auto page = p.memory->allocate(cpu::kPageSize, cpu::kRead | cpu::kExec, "signal return");
  if (!page) return nullptr;
  auto busy = p.memory->allocate(cpu::kPageSize, cpu::kRead | cpu::kWrite, "signal scan");
  if (!busy) {
    p.memory->release(*page);
    return nullptr;
  }
  uint8_t code[] = {0x83, 0xC4, 0x04, 0xC7, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, sizeof(R3_EXPORT), 0x00};
  for (int i = 0; i < 4; ++i) code[5 + i] = static_cast<uint8_t>(*busy >> (8 * i));
  p.memory->write(*page, code);  // into an executable page: the engine hears of it
  d.back = *page;
  d.busy = *busy;
  return &d;
}

// Whether a scan is under way in the process. It is over once its code has
// cleared the busy word, or when its thread has ended; the raises that came
// while it ran count as taken by it (a signal raised again while its
// handler ran was one pending bit, which the scan cleared).
bool scan_under_way(IpcState& st, Process& p, SignalDelivery& d) {
  if (!d.scanner) return false;
  Thread* t = p.thread(d.scanner);
  if (t && t->state != ThreadState::Exited && p.memory->read32(d.busy) != 0) return true;
  d.scanner = 0;
  d.taken = st.signals_raised[p.pid];
  return false;
}

// Diverts the blocked thread `t`, which is about to return from pause, into
// user_signal_handling(&record), the record being a copy of the process's
// R3_EXPORT on the thread's stack. The scan is a C function: it may change
// EAX, ECX, EDX and the flags, which gate 0x50 lets the kernel change too.
// Until it returns, no other thread is sent into a scan.
void divert_into_scan(IpcState& st, Process& p, Thread& t, SignalDelivery& d) {
  auto scan = p.resolve("ulib.mod", "user_signal_handling");
  if (!scan || !user_area(p)) return;
  cpu::Regs r = t.vcpu->regs();
  // Below the record: the return into signal_return, the record's address
  // (the scan's argument) and where pause returns to.
  uint32_t record = r.esp - sizeof(R3_EXPORT), esp = record - 12;
  if (!p.memory->valid(esp, 12 + sizeof(R3_EXPORT))) return;
  write_record(*p.memory, record, p.r3_export);
  p.memory->write32(esp + 8, r.eip);  // where pause returns to
  p.memory->write32(esp + 4, record);
  p.memory->write32(esp, d.back);
  r.esp = esp;
  r.eip = *scan;
  t.vcpu->set_regs(r);
  p.memory->write32(d.busy, t.tid);
  d.scanner = t.tid;
  d.taken = st.signals_raised[p.pid];
}

// Returns once this thread has run the scan, which it does when a signal
// with a valid handler is pending and no other thread is in a scan (at once
// when one is pending already); the other threads in pause go on waiting.
// A raise that leaves nothing for a scan to deliver (no valid handler) ends
// the wait of every thread in pause without a scan. Either way the result is
// 0.
CallResult sys_pause(Call& c) {
  Machine& m = c.machine;
  uint64_t seen = ipc_state(m).signals_raised[c.process.pid];
  Process* p = &c.process;
  Thread* t = &c.thread;
  t->wait_reason = "in pause";
  t->waits_for_signal = true;
  t->wait = [&m, p, t, seen]() -> std::optional<int32_t> {
    IpcState& st = ipc_state(m);
    SignalDelivery* d = delivery(st, *p);
    if (d && scan_under_way(st, *p, *d)) return std::nullopt;
    if (deliverable(*p)) {
      if (d) divert_into_scan(st, *p, *t, *d);
      return 0;
    }
    uint64_t raised = st.signals_raised[p->pid];
    if (raised > seen && (!d || raised > d->taken)) return 0;
    return std::nullopt;
  };
  return CallResult::block();
}

}  // namespace

RaiseResult raise_signal(Machine& m, Process& p, int n) {
  if (n < 0 || n >= SIG_COUNT) return RaiseResult::BadNumber;
  if (p.exited) return RaiseResult::Ended;
  uint32_t ua = user_area(p);
  if (!ua) return RaiseResult::NoUserArea;
  p.memory->write32(ua + kUAreaSigBits, p.memory->read32(ua + kUAreaSigBits) | (1u << n));
  ++ipc_state(m).signals_raised[p.pid];
  return RaiseResult::Raised;
}

bool signal_pending(const Process& p, int n) {
  uint32_t ua = user_area(p);
  return ua && n >= 0 && n < SIG_COUNT && (p.memory->read32(ua + kUAreaSigBits) & (1u << n));
}

void register_signal_calls(Dispatcher& d) { d.set_handler(Kcall::PAUSE, &sys_pause); }

}  // namespace quoll::kernel
