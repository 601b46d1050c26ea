// The kernel-call dispatcher: the two gates, one table of calls, and the
// only place that writes the trace.
#include <cctype>
#include <iostream>
#include <new>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "kernel/kernel.h"
#include "util/text.h"

namespace quoll::kernel {

namespace {

std::string quoted(const std::string& s, size_t max = 40) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    if (s[i] == '"') r += "\\\"";
    else append_printable(r, s[i]);
  }
  r += s.size() > max ? "\"..." : "\"";
  return r;
}

// The one path for calls this kernel does not serve (yet): said once per
// call, answered with a failure, never a silent success.
CallResult not_implemented(Call& c) {
  c.machine.warn() << "kernel call " << c.number << " (" << lower(c.info->name)
                   << ") is not implemented by this kernel; it fails with -1\n";
  return CallResult::failure();
}

// The words from `at` into `out` when they all lie in region `r` (none: no
// words), as a call's words mostly lie in the one region of the caller's
// stack: one look-up for them all instead of a check and a read each. False
// (nothing read) otherwise; the caller then looks again, or goes word by
// word.
bool words_in(const Region* r, uint32_t at, std::span<uint32_t> out) {
  if (!r || at - r->base >= r->size || r->size - (at - r->base) < 4 * out.size()) return false;
  const uint8_t* b = r->host() + (at - r->base);
  for (uint32_t& w : out) {
    w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    b += 4;
  }
  return true;
}

bool words_in_one_region(const Memory& m, uint32_t at, std::span<uint32_t> out) { return words_in(m.find(at), at, out); }

// The one line for a call a handler could not complete.
void refused(Call& c, std::string_view why) {
  c.machine.warn() << "process " << c.process.pid << ": kernel call " << c.number << " (" << lower(c.info->name)
                   << "): " << printable(why) << "; it fails with -1\n";
}

}  // namespace

Dispatcher::Dispatcher() {
  for (auto& h : handlers_) h = &not_implemented;
}

void Dispatcher::set_handler(Kcall call, Handler h) {
  // Kcall names the calls of the table; only a cast makes another number.
  const CallInfo* found = find_call(static_cast<uint32_t>(call));
  if (!found) throw std::logic_error("a handler for kernel call " + std::to_string(static_cast<int>(call)) +
                                     ", which the call table does not have");
  const CallInfo& info = *found;
  auto n = static_cast<size_t>(info.number);
  if (!h)
    throw std::logic_error("kernel call " + std::to_string(n) + " (" + lower(info.name) + ") registered without a handler");
  if (handlers_[n] != &not_implemented)
    throw std::logic_error("kernel call " + std::to_string(n) + " (" + lower(info.name) + ") has two handlers");
  handlers_[n] = h;
}

void Dispatcher::set_handler_at_once(Kcall call, Handler h) {
  set_handler(call, h);
  at_once_[static_cast<size_t>(call)] = true;
}

bool Dispatcher::served(int number) const {
  return number > 0 && number <= kMaxCall && kCalls[static_cast<size_t>(number)].present() &&
         handlers_[static_cast<size_t>(number)] != &not_implemented;
}

void Dispatcher::set_override(int number, Override o) { overrides_[number] = std::move(o); }
void Dispatcher::clear_overrides() { overrides_.clear(); }


CallResult Dispatcher::dispatch(Call& c) {
  c.info = find_call(c.number);
  if (!c.info) {
    c.machine.warn() << "process " << c.process.pid << ": unknown kernel call " << c.number << " through gate "
                     << hex(static_cast<uint32_t>(c.gate)) << " at " << c.process.describe(c.eip) << "\n";
    CallResult r = CallResult::failure();
    trace(c, r);
    return r;
  }
  if (c.info->gate != c.gate || (c.gate == 0x52 && c.count != static_cast<uint32_t>(c.info->gate52_count()))) {
    std::ostream& w = c.machine.warn();
    w << "process " << c.process.pid << ": kernel call " << c.number << " (" << lower(c.info->name) << ") ";
    if (c.info->gate != c.gate)
      w << "through gate " << hex(static_cast<uint32_t>(c.gate)) << " instead of " << hex(static_cast<uint32_t>(c.info->gate));
    else
      w << "with argument count " << static_cast<int32_t>(c.count) << " instead of " << c.info->gate52_count();
    w << " at " << c.process.describe(c.eip) << "; it fails with -1\n";
    CallResult r = CallResult::failure();
    trace(c, r);
    return r;
  }
  CallResult r;
  // Whatever a handler throws ends here as the call's refused result: a
  // bad pointer, or the host out of memory or of some other resource. The
  // kernel's stack unwinds to this point only, and the guest goes on.
  try {
    bool served = false;
    if (auto it = overrides_.find(static_cast<int>(c.number)); it != overrides_.end()) {
      if (auto o = it->second(c)) {
        r = *o;
        served = true;
      }
    }
    if (!served) r = handlers_[c.number](c);
  } catch (const std::bad_alloc&) {
    refused(c, "the host has no memory for it");
    r = CallResult::failure();
  } catch (const std::exception& e) {
    refused(c, e.what());
    r = CallResult::failure();
  }
  // Nothing to trace on the usual path of a run: no call of the tracer.
  if (r.kind != CallResult::Kind::Block && (recording_ || trace_os_)) trace(c, r);
  return r;
}

std::string Dispatcher::format_args(const Call& c) const {
  std::ostringstream os;
  const CallInfo* info = c.info;
  int n = info ? info->argc : 0;
  for (int i = 0; i < n; ++i) {
    if (i) os << ", ";
    uint32_t w = c.args[static_cast<size_t>(i)];
    switch (info->kinds[static_cast<size_t>(i)]) {
      case ArgKind::INT: os << static_cast<int32_t>(w); break;
      case ArgKind::HALF:
      case ArgKind::WORD: os << (w < 10 ? std::to_string(w) : hex(w)); break;
      case ArgKind::PTR: os << hex(w); break;
      case ArgKind::STR: {
        auto s = c.process.memory->string(w, 4096);
        os << (s ? quoted(*s) : hex(w) + "(bad string)");
        break;
      }
      case ArgKind::BLK1: case ArgKind::BLK2: case ArgKind::BLK3: {
        int words = info->kinds[static_cast<size_t>(i)] == ArgKind::BLK1 ? 1
                    : info->kinds[static_cast<size_t>(i)] == ArgKind::BLK2 ? 2 : 3;
        os << "{";
        for (int k = 0; k < words; ++k) {
          uint32_t a = w + 4 * static_cast<uint32_t>(k);
          if (k) os << ", ";
          os << (c.process.memory->valid(a, 4) ? hex(c.process.memory->read32(a)) : "?");
        }
        os << "}";
        break;
      }
    }
  }
  return os.str();
}

void Dispatcher::trace(const Call& c, const CallResult& r) {
  if (recording_) {
    TraceEntry e;
    e.pid = c.process.pid;
    e.tid = c.thread.tid;
    e.eip = c.eip;
    e.number = c.number;
    e.gate = c.gate;
    e.count = c.count;
    e.args = c.args;
    e.argc = c.info ? c.info->argc : 0;
    e.has_result = r.kind == CallResult::Kind::Value;
    e.result = r.value;
    recorded_.push_back(e);
  }
  if (!trace_os_) return;
  std::ostream& os = *trace_os_;
  os << c.process.pid << ":" << c.thread.tid << " " << c.process.describe(c.eip) << " ";
  if (c.info) os << lower(c.info->name) << "(" << format_args(c) << ")";
  else os << "call" << c.number << "(?)";
  switch (r.kind) {
    case CallResult::Kind::Value:
      // Addresses (results of malloc and the like) read better in hex.
      if (r.value < -65536) os << " -> " << hex(static_cast<uint32_t>(r.value));
      else os << " -> " << r.value;
      break;
    case CallResult::Kind::NoResult: os << " -> (no result)"; break;
    case CallResult::Kind::Gone: os << " -> (ended)"; break;
    case CallResult::Kind::Block: os << " -> (blocked)"; break;
  }
  os << "\n";
}

void Dispatcher::trace_completion(const Call& c, int32_t result) { trace(c, CallResult::of(result)); }

// ---------------------------------------------------------------- the gates

void Scheduler::serve_gate(Process& p, Thread& t, const cpu::Exit& e) {
  if (e.vector != 0x50 && e.vector != 0x52) {
    m_.report_fault(p, t, cpu::vector_fault(e.vector, e.eip));
    m_.end_process(p, -1);
    return;
  }
  Call c{m_, p, t};
  if (!read_call(p, t, e, c, true)) return;
  answer_call(p, t, c, m_.dispatcher_.dispatch(c));
}

cpu::GateServer::Answer Scheduler::serve_in_run(cpu::Vcpu& v, const cpu::Exit& e) {
  // Only for the thread of the running slice, and never under a debugger
  // (its stops and steps are exits).
  Thread* t = current_;
  if (!t || t->vcpu.get() != &v || m_.debug_ || !cpu::is_gate(e.vector)) return Answer::Exit;
  Process& p = *t->process;
  Call c{m_, p, *t};
  if (!read_call(p, *t, e, c, false)) return Answer::Exit;
  // Any other call is read again at its gate exit (a few words of one
  // region), which then serves it as always; so is one whose caller the
  // stack does not name (the engine gives no EIP here).
  if (!m_.dispatcher_.answers_at_once(c.number)) return Answer::Exit;
  answer_call(p, *t, c, m_.dispatcher_.dispatch(c));
  return slice_goes_on(*t) ? Answer::Served : Answer::ServedThenExit;
}

bool Scheduler::read_call(Process& p, Thread& t, const cpu::Exit& e, Call& c, bool loud) {
  cpu::Vcpu& cpu = *t.vcpu;
  c.gate = static_cast<int>(e.vector);
  c.eip = e.eip;
  // The trace names the library code that made the call: the return address
  // of int52_gate (just below its argument block), or of int50_gate (above
  // its six saved words); EIP past the INT if that word cannot be read, which
  // only an exit gives (quietly, the call is left to its exit).
  if (e.vector == 0x50) {
    // EAX holds the SC_PARAM record's address; the record is mostly in the
    // stack's region, beside the return address.
    c.record = e.gate.eax;
    static_assert(kScParamType == 0 && kScParamParam == 4, "the record starts with the number and the parameter");
    uint32_t rec[sizeof(SC_PARAM) / 4];
    const Region* r = p.memory->find(c.record);
    if (words_in(r, c.record, rec)) {
      c.number = rec[0];
      c.args[0] = rec[1];
    } else if (!p.memory->valid(c.record, sizeof(SC_PARAM))) {
      if (loud)
        m_.warn() << "process " << p.pid << ": gate 0x50 with a bad record address " << hex(c.record) << " at "
                  << p.describe(c.eip) << "; ignored\n";
      return false;
    } else {
      c.number = p.memory->read32(c.record + kScParamType);
      c.args[0] = p.memory->read32(c.record + kScParamParam);
    }
    uint32_t ret = e.gate.esp + kGate50Return;
    if (!words_in(r, ret, std::span(&c.eip, 1)) && !words_in_one_region(*p.memory, ret, std::span(&c.eip, 1))) {
      if (p.memory->valid(ret, 4)) c.eip = p.memory->read32(ret);
      else if (!loud) return false;
    }
    return true;
  }
  // EAX holds the count, EBX the argument block (the call number first).
  c.count = e.gate.eax;
  uint32_t block = e.gate.ebx;
  static_assert(kGate52ReturnBelow == 4, "the return address is the word below the call number");
  uint32_t head[2];  // the return address, the call number
  const Region* r = p.memory->find(block - kGate52ReturnBelow);
  if (words_in(r, block - kGate52ReturnBelow, head)) {
    c.eip = head[0];
    c.number = head[1];
  } else {
    if (!p.memory->valid(block, 4)) {
      if (loud) {
        m_.warn() << "process " << p.pid << ": gate 0x52 with a bad argument block " << hex(block) << " at "
                  << p.describe(c.eip) << "; it fails with -1\n";
        cpu.set_reg(cpu::Reg::Eax, 0xFFFFFFFF);
      }
      return false;
    }
    c.number = p.memory->read32(block);
    if (p.memory->valid(block - kGate52ReturnBelow, 4)) c.eip = p.memory->read32(block - kGate52ReturnBelow);
    else if (!loud) return false;
  }
  const CallInfo* info = find_call(c.number);
  size_t n = info ? static_cast<size_t>(info->argc) : 0;
  const std::span args(c.args.data(), n);
  if (n && !words_in(r, block + 4, args) && !words_in_one_region(*p.memory, block + 4, args)) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t a = block + 4 * static_cast<uint32_t>(i + 1);
      c.args[i] = p.memory->valid(a, 4) ? p.memory->read32(a) : 0;
    }
  }
  return true;
}

void Scheduler::answer_call(Process& p, Thread& t, Call& c, const CallResult& r) {
  switch (r.kind) {
    case CallResult::Kind::Value:
      if (c.gate == 0x50) {
        p.memory->write32(c.record + kScParamResult, static_cast<uint32_t>(r.value));
      } else {
        t.vcpu->set_reg(cpu::Reg::Eax, static_cast<uint32_t>(r.value));
      }
      break;
    case CallResult::Kind::NoResult:
      break;
    case CallResult::Kind::Block:
      t.state = ThreadState::Blocked;
      t.pending = Thread::PendingCall{
          .gate = c.gate, .number = c.number, .count = c.count, .eip = c.eip, .args = c.args, .record = c.record};
      break;
    case CallResult::Kind::Gone:
      slice_over_ = true;
      break;
  }
}

}  // namespace quoll::kernel
