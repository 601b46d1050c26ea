/*
 * Runs a GDB session against the emulated machine. The machine calls the hooks when a thread
 * starts, faults, steps or meets a breakpoint; they lead to serve, which reports the stop and then
 * answers packets until one resumes, detaches or kills. While the guest continues, a watcher
 * thread reads the socket instead and turns an interrupt byte into a flag and a kick; serve joins
 * it first, so the two never read at once. Breakpoints and watchpoints are one set for all
 * processes, copied to a thread's vcpu when its recorded generation is out of date.
 */
#include "debug/gdb_stub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "util/text.h"

namespace quoll::debug {

namespace {

// GDB's own signal numbers (the remote protocol's, not the host's).
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigFpe = 8, kSigSegv = 11, kSigStop = 17;

// GDB's i386 core feature, in its register order: the eight general
// registers as the processor numbers them, EIP, EFLAGS, the six segment
// registers, ST(0) to ST(7) and the x87 control registers.
constexpr std::string_view kTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>i386</architecture>\n"
    "<feature name=\"org.gnu.gdb.i386.core\">\n"
    "<reg name=\"eax\" bitsize=\"32\" type=\"int32\" regnum=\"0\"/>\n"
    "<reg name=\"ecx\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"edx\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"ebx\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"esp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"ebp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"esi\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"edi\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"eflags\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"cs\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"ss\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"ds\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"es\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"fs\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"gs\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"st0\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st1\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st2\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st3\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st4\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st5\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st6\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"fctrl\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fstat\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"ftag\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fiseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fioff\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"foseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fooff\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fop\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "</feature>\n"
    "</target>\n";

// Register numbers of that description.
constexpr uint32_t kGeneral = 16, kSt0 = 16, kFctrl = 24, kRegisters = 32;
// Size of a whole g or G block: 64 + 80 + 32 = 176 bytes. It must agree with reg_size and with the
// order of the description above.
constexpr size_t kGBytes = 16 * 4 + 8 * 10 + 8 * 4;

// Copies through memcpy because a byte offset into the FXSAVE image need not suit the alignment of
// T. The offset is not checked.
template <class T>
T load(const cpu::FpuState& f, size_t at) {
  T v;
  std::memcpy(&v, f.fxsave.data() + at, sizeof v);
  return v;
}
template <class T>
void store(cpu::FpuState& f, size_t at, T v) {
  std::memcpy(f.fxsave.data() + at, &v, sizeof v);
}

// Returns a pointer into `r`, so one table serves both reading and writing. Null for any other
// number lets callers try the next kind of register.
uint32_t* general(cpu::Regs& r, uint32_t n) {
  uint32_t* order[] = {&r.eax, &r.ecx, &r.edx, &r.ebx, &r.esp, &r.ebp, &r.esi, &r.edi, &r.eip, &r.eflags};
  return n < 10 ? order[n] : nullptr;
}
uint16_t* segment(cpu::Regs& r, uint32_t n) {
  uint16_t* order[] = {&r.cs, &r.ss, &r.ds, &r.es, &r.fs, &r.gs};
  return n >= 10 && n < 16 ? order[n - 10] : nullptr;
}

// The full x87 tag word (two bits a physical register) from FXSAVE's
// abridged one, as FSTENV would store it.
uint16_t full_tag(const cpu::FpuState& f) {
  // One bit for each physical register, set when it is in use. The register contents in the image
  // are in stack order instead, so the loop has to translate between the two.
  uint8_t abridged = f.fxsave[4];
  // TOP is bits 11 to 13 of the status word.
  unsigned top = (load<uint16_t>(f, 2) >> 11) & 7;
  uint16_t tag = 0;
  for (unsigned phys = 0; phys < 8; ++phys) {
    unsigned t = 3;  // empty
    if (abridged & (1u << phys)) {
      // Physical register `phys` is ST((phys - top) & 7). With top 6, register 7 is ST(1) at byte
      // 48, and register 0 wraps round to ST(2) at byte 64.
      const uint8_t* st = f.fxsave.data() + 32 + 16 * ((phys - top) & 7);
      uint64_t mant;
      std::memcpy(&mant, st, 8);
      // The mask drops the sign, so minus zero is tagged as zero as well.
      uint16_t exp = static_cast<uint16_t>((st[8] | st[9] << 8) & 0x7FFF);
      // Zero must be tested first, since the next test takes every other value with a zero
      // exponent as special. 1.0 has exponent 0x3FFF and the top mantissa bit set, so it comes out
      // valid.
      if (exp == 0 && mant == 0) t = 1;                                  // zero
      else if (exp == 0x7FFF || exp == 0 || !(mant >> 63)) t = 2;        // special
      else t = 0;                                                        // valid
    }
    tag = static_cast<uint16_t>(tag | t << (2 * phys));
  }
  return tag;
}

// Only empty or not empty survives; full_tag works out the finer classes again from the register
// contents. 0xFFFC, where register 0 alone is in use, becomes 0x01.
uint8_t abridged_tag(uint16_t full) {
  uint8_t a = 0;
  for (int i = 0; i < 8; ++i)
    if (((full >> (2 * i)) & 3) != 3) a = static_cast<uint8_t>(a | 1u << i);
  return a;
}

// The register `n` of `s` as GDB lays it out, little-endian.
std::string reg_bytes(const cpu::ThreadState& s, uint32_t n) {
  // A copy, because general and segment hand out pointers that can be written through.
  cpu::ThreadState c = s;
  // Takes the bytes as they lie in host memory. The 16-bit values passed in are widened with
  // zeros, so GDB gets four bytes for them too.
  auto word = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  if (uint32_t* g = general(c.regs, n)) return word(*g);
  if (uint16_t* sg = segment(c.regs, n)) return word(*sg);
  if (n >= kSt0 && n < kFctrl)
    return std::string(reinterpret_cast<const char*>(c.fpu.fxsave.data() + 32 + 16 * (n - kSt0)), 10);
  switch (n) {
    case kFctrl: return word(load<uint16_t>(c.fpu, 0));
    case kFctrl + 1: return word(load<uint16_t>(c.fpu, 2));
    case kFctrl + 2: return word(full_tag(c.fpu));
    case kFctrl + 3: return word(load<uint16_t>(c.fpu, 12));
    case kFctrl + 4: return word(load<uint32_t>(c.fpu, 8));
    case kFctrl + 5: return word(load<uint16_t>(c.fpu, 20));
    case kFctrl + 6: return word(load<uint32_t>(c.fpu, 16));
    // The x87 opcode field has 11 bits; the mask keeps the rest out of the reply.
    case kFctrl + 7: return word(load<uint16_t>(c.fpu, 6) & 0x7FFu);
    default: return {};
  }
}

// Does not check the range: a number past the last register also gives 4, so callers compare with
// kRegisters first.
size_t reg_size(uint32_t n) { return n >= kSt0 && n < kFctrl ? 10 : 4; }

// Puts GDB's bytes for register `n` into `s`. Segment selectors and the
// privilege bits of EFLAGS stay the thread's: user code runs on the
// engine's descriptors alone and never holds I/O privilege.
void put_reg(cpu::ThreadState& s, uint32_t n, std::string_view b) {
  // Stays 0 unless exactly four bytes came, so callers check the size beforehand.
  uint32_t v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  // EFLAGS has to be caught before general, which knows it as well and would let every bit be
  // overwritten.
  if (n == 9) {
    // Bits 12 and 13 (I/O privilege), 17 (virtual-8086 mode), 9 (interrupt enable) and 1 (always
    // set). If the thread has 0x202 and GDB writes 0x101, the result is 0x303.
    constexpr uint32_t kKept = (3u << 12) | (1u << 17) | (1u << 9) | 2u;
    s.regs.eflags = (v & ~kKept) | (s.regs.eflags & kKept);
    return;
  }
  if (uint32_t* g = general(s.regs, n)) {
    *g = v;
    return;
  }
  // Ignored without an error, so a G packet that carries the selectors back along with changed
  // registers still succeeds.
  if (segment(s.regs, n)) return;
  if (n >= kSt0 && n < kFctrl) {
    // Ten bytes of a 16-byte slot; the other six keep what they held.
    std::memcpy(s.fpu.fxsave.data() + 32 + 16 * (n - kSt0), b.data(), std::min<size_t>(10, b.size()));
    return;
  }
  switch (n) {
    case kFctrl: store<uint16_t>(s.fpu, 0, static_cast<uint16_t>(v)); break;
    case kFctrl + 1: store<uint16_t>(s.fpu, 2, static_cast<uint16_t>(v)); break;
    case kFctrl + 2: s.fpu.fxsave[4] = abridged_tag(static_cast<uint16_t>(v)); break;
    case kFctrl + 3: store<uint16_t>(s.fpu, 12, static_cast<uint16_t>(v)); break;
    case kFctrl + 4: store<uint32_t>(s.fpu, 8, v); break;
    case kFctrl + 5: store<uint16_t>(s.fpu, 20, static_cast<uint16_t>(v)); break;
    case kFctrl + 6: store<uint32_t>(s.fpu, 16, v); break;
    case kFctrl + 7: store<uint16_t>(s.fpu, 6, static_cast<uint16_t>(v & 0x7FF)); break;
    default: break;
  }
}

std::optional<uint32_t> hex_number(std::string_view s) {
  // Eight digits fill 32 bits, so the shift below cannot lose any. Empty text is an error, not
  // zero.
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::string hex_of(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// "ADDR,LEN" (and what follows `stop`, if given).
bool address_length(std::string_view s, uint32_t& addr, uint32_t& len, char stop = 0, std::string_view* rest = nullptr) {
  // Both numbers are hexadecimal: "1000,4" gives 0x1000 and 4. With ':' as `stop`, "1000,2:abcd"
  // also leaves "abcd" in `rest`. The outputs are set only when the result is true.
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  // The first `stop` after the comma ends the length, so later ones in binary data stay part of
  // `rest`.
  size_t end = stop ? s.find(stop, comma) : s.size();
  if (end == std::string_view::npos) return false;
  auto a = hex_number(s.substr(0, comma));
  auto l = hex_number(s.substr(comma + 1, end - comma - 1));
  if (!a || !l) return false;
  addr = *a;
  len = *l;
  if (rest) *rest = stop ? s.substr(end + 1) : std::string_view{};
  return true;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A piece of `doc` for qXfer: 'l' ends it, 'm' has more.
std::string xfer_piece(std::string_view doc, uint32_t offset, uint32_t length) {
  // An offset at or past the end is a plain end of data. A document of 10 bytes read 4 at a time
  // goes out as 'm' and 4 bytes, 'm' and 4 bytes, then 'l' and 2 bytes.
  if (offset >= doc.size()) return "l";
  std::string_view part = doc.substr(offset, length);
  return (offset + part.size() >= doc.size() ? "l" : "m") + std::string(part);
}

void announce_port(uint16_t port, void* ctx) {
  auto* os = static_cast<std::ostream*>(ctx);
  // The stream is optional, and then nothing is printed.
  if (!os) return;
  *os << "quoll-run: waiting for GDB on 127.0.0.1:" << port << "\n";
  // Flushed because accept_one blocks next, and the user needs the port in order to connect.
  os->flush();
}

// The lowest section address of an image: where GDB places the image's
// first segment of a library.
uint32_t first_section(const kernel::LoadedModule& mod) {
  // Section addresses are relative to the image: base 0x10000000 with a lowest section at 0x1000
  // gives 0x10001000. An image without sections gives its base.
  uint32_t low = UINT32_MAX;
  for (const auto& s : mod.image->sections()) low = std::min(low, s.rva);
  return mod.base + (low == UINT32_MAX ? 0 : low);
}

}  // namespace

// For a processor exception the vector decides, and those not listed, such as a page fault (14),
// count as a memory fault. The numbers are GDB's, so host signal constants must not be used here.
int fault_signal(const cpu::Fault& f) {
  switch (f.kind) {
    case cpu::FaultKind::InvalidInstruction: return kSigIll;
    case cpu::FaultKind::CpuException:
      switch (f.vector) {
        case 0: case 16: case 19: return kSigFpe;   // divide error, x87 and SIMD errors
        case 6: return kSigIll;                     // invalid opcode
        case 1: case 3: return kSigTrap;
        default: return kSigSegv;
      }
    default: return kSigSegv;
  }
}

GdbStub::GdbStub(kernel::Machine& m, StubOptions o) : m_(m), o_(std::move(o)) {
  // The pipe lets stop_watcher wake a watcher that is blocked in poll. It is made before the
  // machine learns of this object, so a throw here leaves no pointer to it behind.
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("GDB stub: make a pipe: ") + std::strerror(errno));
  m_.set_debugger(this);
}

GdbStub::~GdbStub() {
  // The watcher uses the pipe and the machine, so it must be gone before either is let go.
  stop_watcher();
  m_.set_debugger(nullptr);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

// Blocks until a debugger connects. If accept_one throws, connected_ has not been set.
void GdbStub::connect() {
  ch_ = std::make_unique<Channel>(accept_one(o_.port, announce_port, o_.announce));
  connected_ = true;
}

void GdbStub::disconnect() {
  // The watcher polls the socket by its number, which ch_.reset() below closes, so it has to end
  // first.
  stop_watcher();
  // GDB is gone: its breakpoints and steps go with it, the program runs on.
  for (kernel::Process* p : m_.processes())
    for (auto& t : p->threads)
      if (t->vcpu)
        for (uint32_t va : breakpoints_) t->vcpu->set_breakpoint(va, false);
  for (kernel::Process* p : m_.processes())
    for (auto& t : p->threads)
      if (t->vcpu)
        for (const Watchpoint& w : watchpoints_) t->vcpu->set_watchpoint(w.va, w.len, w.kind, false);
  // Cleared only now, because the loops above need the sets to know what to remove from each vcpu.
  breakpoints_.clear();
  watchpoints_.clear();
  synced_.clear();
  step_tid_ = 0;
  connected_ = false;
  // Closes the socket. Callers must not touch ch_ after disconnect, so serve returns right after
  // it or turns to the machine alone.
  ch_.reset();
}

void GdbStub::hung_up() {
  if (o_.announce) {
    *o_.announce << "quoll-run: GDB hung up; the run goes on without a debugger\n";
    o_.announce->flush();
  }
  disconnect();
}

void GdbStub::start(kernel::Thread& t) {
  // With on_fault set, the connection waits until faulted sees the first fault.
  if (o_.on_fault) return;
  connect();
  // Quiet, because a debugger that has just connected asks for the stop reason itself with '?'.
  serve(t, kSigTrap, true);
}

void GdbStub::finished(int32_t code) {
  if (!connected_) return;
  // The send below may read an acknowledgement, which the watcher could otherwise take from the
  // socket.
  stop_watcher();
  char buf[8];
  // Only the low byte of the exit code fits the packet: 259 is sent as "W03".
  std::snprintf(buf, sizeof buf, "W%02x", static_cast<unsigned>(code) & 0xFF);
  ch_->send(buf);
  disconnect();
}

void GdbStub::before_slice(kernel::Thread& t) {
  if (!connected_) return;
  // Done before the thread runs, so one created since the last change gets the breakpoints too.
  sync_breakpoints(t);
  // The exchange takes the flag away, so one interrupt makes one stop, whichever of before_slice,
  // kicked and idle sees it first.
  if (interrupted_.exchange(false)) serve(t, kSigInt);
}

void GdbStub::kicked(kernel::Thread& t) {
  if (connected_ && interrupted_.exchange(false)) serve(t, kSigInt);
}

// True means that a stop was served, and the debugger may have changed the state of threads
// meanwhile.
bool GdbStub::idle() {
  if (!connected_ || !interrupted_.exchange(false)) return false;
  // No thread runs: the stop is at the thread of the last stop, if it
  // lives, else at the first live one.
  kernel::Thread* t = thread(stopped_tid_);
  for (kernel::Process* p : m_.processes()) {
    if (t) break;
    if (p->exited) continue;
    for (auto& th : p->threads)
      if (!t && th->state != kernel::ThreadState::Exited && th->vcpu) t = th.get();
  }
  if (!t) return false;
  serve(*t, kSigInt);
  return true;
}

void GdbStub::deadlocked(kernel::Thread& t) {
  if (connected_) serve(t, kSigStop);
}

void GdbStub::stepped(kernel::Thread& t) {
  // Cleared before serve, not after: the next packet may ask for another step, and resume then
  // sets it anew.
  step_tid_ = 0;
  if (connected_) serve(t, kSigTrap);
}

void GdbStub::faulted(kernel::Thread& t, const cpu::Fault& f) {
  step_tid_ = 0;
  if (!connected_) {
    // Without a debugger a fault matters only in on_fault mode. There, a fault after a detach or a
    // hang-up waits for a new connection.
    if (!o_.on_fault) return;
    if (o_.announce)
      *o_.announce << "quoll-run: process " << t.process->pid << " (" << printable(t.process->name) << ") thread "
                   << t.tid << ": " << printable(f.detail) << " at " << hex32(f.eip) << "\n";
    connect();
    serve(t, fault_signal(f), true);
    return;
  }
  serve(t, fault_signal(f));
}

void GdbStub::watched(kernel::Thread& t, const cpu::Exit& e) {
  if (!connected_) return;
  const char* what = e.watch == cpu::Watch::Write ? "watch" : e.watch == cpu::Watch::Read ? "rwatch" : "awatch";
  // Goes on the end of the stop reply, for example "T05thread:2a;watch:1000;". serve clears it
  // when the thread is resumed.
  stop_extra_ = std::string(what) + ":" + hex_of(e.watched) + ";";
  serve(t, kSigTrap);
}

void GdbStub::on_breakpoint(kernel::Thread& t) {
  uint32_t eip = t.vcpu->reg(cpu::Reg::Eip);
  if (connected_ && breakpoints_.contains(eip)) serve(t, kSigTrap);
}

// Brings one vcpu up to the current generation and returns at once if it is there already. It only
// adds: whoever removes a breakpoint or watchpoint must take it out of the vcpus too.
void GdbStub::sync_breakpoints(kernel::Thread& t) {
  uint64_t& have = synced_[t.tid];
  if (have == generation_ || !t.vcpu) return;
  have = generation_;
  for (uint32_t va : breakpoints_) {
    // The kernel's table holds the callback; the vcpu's breakpoint is what
    // stops the thread (removing one leaves the callback, which then
    // passes: GDB removes a breakpoint from inside its own stop).
    if (!t.breakpoints.contains(va))
      t.breakpoints[va] = [this](kernel::Thread& th) {
        on_breakpoint(th);
        return false;
      };
    t.vcpu->set_breakpoint(va, true);
  }
  for (const Watchpoint& w : watchpoints_) t.vcpu->set_watchpoint(w.va, w.len, w.kind, true);
}

std::string GdbStub::watchpoint(cpu::Watch kind, std::string_view args, bool on) {
  uint32_t addr, len;
  // A watchpoint covers at least one byte and at most a page; other lengths are refused before any
  // state changes.
  if (!address_length(args, addr, len) || len == 0 || len > cpu::kPageSize) return "E01";
  Watchpoint w{addr, len, kind};
  if (on) {
    watchpoints_.insert(w);
  } else {
    watchpoints_.erase(w);
    // Taken out of each vcpu by hand, since sync_breakpoints adds but does not remove.
    for (kernel::Process* p : m_.processes())
      for (auto& t : p->threads)
        if (t->vcpu) t->vcpu->set_watchpoint(addr, len, kind, false);
  }
  // Must come before the loop: with the old number sync_breakpoints would take the threads for up
  // to date and skip them.
  ++generation_;
  for (kernel::Process* p : m_.processes())
    if (!p->exited)
      for (auto& t : p->threads)
        if (t->state != kernel::ThreadState::Exited) sync_breakpoints(*t);
  return "OK";
}

// An empty answer tells GDB that the type is not supported, while "E01" means a supported request
// with bad arguments.
std::string GdbStub::breakpoint(std::string_view args, bool on) {
  // "TYPE,ADDR,KIND": software (0) and hardware (1) breakpoints are the
  // same engine breakpoint; 2, 3 and 4 are write, read and access
  // watchpoints.
  if (args.size() < 2 || args[1] != ',') return "";
  switch (args[0]) {
    case '0': case '1': break;
    case '2': return watchpoint(cpu::Watch::Write, args.substr(2), on);
    case '3': return watchpoint(cpu::Watch::Read, args.substr(2), on);
    case '4': return watchpoint(cpu::Watch::Access, args.substr(2), on);
    default: return "";
  }
  uint32_t addr, kind;
  if (!address_length(args.substr(2), addr, kind)) return "E01";
  if (on) {
    // A set, so setting the same address twice changes nothing, and one removal is enough.
    breakpoints_.insert(addr);
  } else {
    breakpoints_.erase(addr);
    for (kernel::Process* p : m_.processes())
      for (auto& t : p->threads)
        if (t->vcpu) t->vcpu->set_breakpoint(addr, false);
  }
  // Raised before the loop, as in watchpoint, so that live threads get the change during this
  // stop.
  ++generation_;
  for (kernel::Process* p : m_.processes())
    if (!p->exited)
      for (auto& t : p->threads)
        if (t->state != kernel::ThreadState::Exited) sync_breakpoints(*t);
  return "OK";
}

// Hands out only live threads that have a vcpu, so callers that got one use t->vcpu without a
// test. Null when no such thread has the number.
kernel::Thread* GdbStub::thread(uint32_t tid) const {
  for (kernel::Process* p : m_.processes()) {
    if (p->exited) continue;
    if (kernel::Thread* t = p->thread(tid); t && t->state != kernel::ThreadState::Exited && t->vcpu) return t;
  }
  return nullptr;
}

// The thread that Hg chose, or the stopped one when that has ended. Both may be gone, so callers
// check for null.
kernel::Thread* GdbStub::selected() const {
  if (kernel::Thread* t = thread(g_tid_)) return t;
  return thread(stopped_tid_);
}

std::string GdbStub::stop_reply() const {
  char buf[48];
  // Signal 5 in thread 42 gives "T05thread:2a;", as thread numbers are hexadecimal in the
  // protocol.
  std::snprintf(buf, sizeof buf, "T%02xthread:%x;", stopped_signal_, stopped_tid_);
  return buf + stop_extra_;
}

// Holds the machine at this stop: the guest runs on only after this returns. It must be called
// with a connection open, since it uses ch_ unchecked.
void GdbStub::serve(kernel::Thread& t, int signal, bool quiet) {
  // The watcher reads the same socket and could swallow the first bytes of a packet, so it is
  // joined before any exchange.
  stop_watcher();
  stopped_tid_ = t.tid;
  stopped_signal_ = signal;
  // Each stop selects its own thread again, so a choice made with Hg does not outlast the stop.
  g_tid_ = t.tid;
  if (!quiet && !ch_->send(stop_reply())) {
    hung_up();
    return;
  }
  for (;;) {
    std::optional<std::string> pkt = ch_->receive();
    if (!pkt) {
      hung_up();
      return;
    }
    std::optional<Resume> r = handle(*pkt, t);
    // The packet has been answered, and the thread stays stopped for the next one.
    if (!r) continue;
    // Kept until here, so '?' during the stop repeats the same reason, watchpoint included.
    stop_extra_.clear();
    switch (*r) {
      case Resume::Continue:
        start_watcher();
        return;
      case Resume::Step:
        // No watcher for a step: whatever GDB sends meanwhile stays in the socket for the next
        // serve.
        return;
      case Resume::Detach:
        // Has to go out before disconnect closes the socket.
        ch_->send("OK");
        disconnect();
        return;
      case Resume::Kill:
        // Comes before the processes end, so a call to finished caused by that finds no connection
        // and does nothing.
        disconnect();
        for (kernel::Process* p : m_.processes())
          if (!p->exited) m_.end_process(*p, 137);
        return;
    }
  }
}

// A value tells serve to leave the stop in that way. nullopt means that the packet was dealt with
// here and the stop goes on.
std::optional<GdbStub::Resume> GdbStub::handle(const std::string& pkt, kernel::Thread& stopped) {
  auto reply = [&](std::string_view r) {
    // The result can be ignored: if GDB has gone, the next receive in serve reports it.
    ch_->send(r);
    return std::nullopt;
  };
  if (pkt.empty()) return reply("");
  std::string_view p = pkt;
  kernel::Thread* g = selected();
  switch (p[0]) {
    case '\x03': return std::nullopt;  // already stopped
    case '?': return reply(stop_reply());
    case 'g': return reply(g ? to_hex(registers(*g)) : "E01");
    case 'G': {
      auto bytes = from_hex(p.substr(1));
      return reply(g && bytes && set_registers(*g, *bytes) ? "OK" : "E01");
    }
    case 'p': {
      // The number is hexadecimal, so "p18" asks for register 24, the x87 control word.
      auto n = hex_number(p.substr(1));
      std::string r = g && n ? read_register(*g, *n) : "";
      return reply(r.empty() ? "E01" : to_hex(r));
    }
    case 'P': {
      size_t eq = p.find('=');
      // "P8=00104000" sets EIP (register 8) to 0x00401000, the value being little-endian. Without
      // '=' the number is cut to nothing and the answer is "E01".
      auto n = hex_number(p.substr(1, eq == std::string_view::npos ? 0 : eq - 1));
      auto bytes = eq == std::string_view::npos ? std::nullopt : from_hex(p.substr(eq + 1));
      return reply(g && n && bytes && write_register(*g, *n, *bytes) ? "OK" : "E01");
    }
    case 'm': return reply(read_memory(p.substr(1)));
    case 'M': return reply(write_memory(p.substr(1), false));
    case 'X': return reply(write_memory(p.substr(1), true));
    case 'Z': return reply(breakpoint(p.substr(1), true));
    case 'z': return reply(breakpoint(p.substr(1), false));
    case 'H': {
      // Hg selects the thread registers and memory come from; Hc (which
      // thread a plain c or s moves) is taken from vCont instead.
      if (p.size() < 2) return reply("E01");
      if (p[1] == 'g') {
        std::string_view id = p.substr(2);
        // Both stand for no particular thread. They are tested before hex_number, which would read
        // "0" as a thread number and refuse "-1".
        if (id == "0" || id == "-1") g_tid_ = stopped.tid;
        else if (auto tid = hex_number(id); tid && thread(*tid)) g_tid_ = *tid;
        else return reply("E01");
      }
      return reply("OK");
    }
    case 'T': {
      auto tid = hex_number(p.substr(1));
      return reply(tid && thread(*tid) ? "OK" : "E01");
    }
    case 'c': case 'C': case 's': case 'S': case 'v':
      if (p[0] != 'v' || p.starts_with("vCont")) {
        // Must be answered before resume, which would see no action in it and let the program
        // continue.
        if (p == "vCont?") return reply("vCont;c;C;s;S");
        return resume(p, stopped);
      }
      return reply("");  // vMustReplyEmpty, vFile, vRun...: not served
    case 'D': return Resume::Detach;
    case 'k': return Resume::Kill;
    case 'q':
      if (p.starts_with("qSupported"))
        return reply("PacketSize=" + hex_of(static_cast<uint32_t>(kMaxPacket)) +
                     ";QStartNoAckMode+;qXfer:features:read+;qXfer:libraries:read+;vContSupported+");
      // Tells GDB that it attached to a running process, so by default it detaches at the end of a
      // session instead of killing.
      if (p == "qAttached") return reply("1");
      if (p == "qC") return reply("QC" + hex_of(stopped_tid_));
      if (p == "qfThreadInfo") {
        // The whole list goes into one reply, so qsThreadInfo has nothing to add but the end mark.
        list_cache_ = thread_list();
        return reply(list_cache_.empty() ? "l" : "m" + list_cache_);
      }
      if (p == "qsThreadInfo") return reply("l");
      if (p.starts_with("qThreadExtraInfo,")) {
        // 17 is the length of "qThreadExtraInfo,". The answer is text, sent as hex digits.
        auto tid = hex_number(p.substr(17));
        return reply(tid ? to_hex(thread_info(*tid)) : "E01");
      }
      if (p.starts_with("qXfer:")) return reply(transfer(p.substr(6)));
      if (p == "qOffsets") {
        // The program is placed above the user base, not at its link
        // address: its first segment moves as a library's does.
        kernel::Thread* t = selected();
        if (!t || t->process->modules.empty()) return reply("");
        return reply("TextSeg=" + hex_of(first_section(t->process->modules.front())));
      }
      return reply("");
    case 'Q':
      if (p == "QStartNoAckMode") {
        // Sent with acknowledgements still on, because GDB confirms this reply as well. Dropped
        // before it, send would not wait for that '+'.
        ch_->send("OK");
        ch_->drop_acks();
        return std::nullopt;
      }
      return reply("");
    default: return reply("");
  }
}

// Turns a resume packet into Step or Continue, moves EIP if an address was given, and leaves the
// thread to step in step_tid_, where 0 means none.
std::optional<GdbStub::Resume> GdbStub::resume(std::string_view p, kernel::Thread& stopped) {
  // c, s (an address to resume at is taken as well), and vCont with its
  // first action that names a thread or none: every other thread continues.
  char action = p[0];
  uint32_t tid = stopped.tid;
  std::optional<uint32_t> at;
  if (action == 'c' || action == 's') {
    if (p.size() > 1) at = hex_number(p.substr(1));
  } else if (action == 'C' || action == 'S') {
    size_t semi = p.find(';');
    // In "C05;1000" the address follows the semicolon, after the signal number.
    if (semi != std::string_view::npos) at = hex_number(p.substr(semi + 1));
    action = static_cast<char>(action - 'A' + 'a');
  } else {
    action = 'c';
    // Skips "vCont"; handle has checked that the packet starts with it.
    std::string_view rest = p.substr(5);
    while (!rest.empty() && rest[0] == ';') {
      rest.remove_prefix(1);
      size_t end = rest.find(';');
      // Cuts off one action. "vCont;s:2a;c" first yields "s:2a", which picks a step of thread 0x2a
      // and ends the loop; the "c" is not looked at.
      std::string_view one = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      char a = one.empty() ? 'c' : one[0];
      size_t colon = one.find(':');
      if (a == 's' || a == 'S') {
        action = 's';
        if (colon != std::string_view::npos) {
          // An id that names no live thread, "-1" among them, leaves the stopped thread as the one
          // to step.
          if (auto id = hex_number(one.substr(colon + 1)); id && thread(*id)) tid = *id;
        }
        break;
      }
    }
  }
  kernel::Thread* t = thread(tid);
  if (!t) t = &stopped;
  if (at) {
    // Reads all registers and writes them back, so that only EIP changes.
    cpu::Regs r = t->vcpu->regs();
    r.eip = *at;
    t->vcpu->set_regs(r);
  }
  if (action == 's') {
    step_tid_ = t->tid;
    return Resume::Step;
  }
  step_tid_ = 0;
  return Resume::Continue;
}

// Joins the registers in the order of the target description, 176 bytes in all; GDB splits the
// block by that order alone.
std::string GdbStub::registers(kernel::Thread& t) const {
  cpu::ThreadState s = t.vcpu->state();
  std::string out;
  for (uint32_t n = 0; n < kRegisters; ++n) out += reg_bytes(s, n);
  return out;
}

bool GdbStub::set_registers(kernel::Thread& t, std::string_view bytes) {
  // One check covers every substr below. Bytes past the 176 are ignored.
  if (bytes.size() < kGBytes) return false;
  // Starts from the current state, so whatever the block does not carry, or put_reg refuses, keeps
  // its value.
  cpu::ThreadState s = t.vcpu->state();
  size_t at = 0;
  for (uint32_t n = 0; n < kRegisters; ++n) {
    // Offsets follow from the sizes: ST(0) begins at byte 64 and the x87 control word at byte 144.
    put_reg(s, n, bytes.substr(at, reg_size(n)));
    at += reg_size(n);
  }
  t.vcpu->set_state(s);
  return true;
}

std::string GdbStub::read_register(kernel::Thread& t, uint32_t n) const {
  if (n >= kRegisters) return {};
  return reg_bytes(t.vcpu->state(), n);
}

bool GdbStub::write_register(kernel::Thread& t, uint32_t n, std::string_view bytes) {
  // The size must match exactly, since put_reg would take a short value as zero.
  if (n >= kRegisters || bytes.size() != reg_size(n)) return false;
  if (n < kGeneral) {
    cpu::ThreadState s;
    // The current registers are needed even though just one changes: put_reg keeps some EFLAGS
    // bits from them, and set_regs writes them all.
    s.regs = t.vcpu->regs();
    put_reg(s, n, bytes);
    t.vcpu->set_regs(s.regs);
    return true;
  }
  cpu::ThreadState s = t.vcpu->state();
  put_reg(s, n, bytes);
  t.vcpu->set_state(s);
  return true;
}

std::string GdbStub::read_memory(std::string_view args) {
  uint32_t addr, len;
  kernel::Thread* t = selected();
  if (!t || !address_length(args, addr, len)) return "E01";
  // 2048 bytes become 4096 hex digits, well within kMaxPacket. GDB asks again for the rest.
  len = std::min<uint32_t>(len, 0x800);
  // As much as is mapped from the start, as GDB accepts; none: an error.
  kernel::Memory& mem = *t->process->memory;
  std::string out;
  // Summed in 64 bits, so a read that reaches the top of the address space stops there instead of
  // wrapping to address 0.
  while (out.size() < len && uint64_t{addr} + out.size() <= UINT32_MAX) {
    uint32_t at = addr + static_cast<uint32_t>(out.size());
    // No piece crosses a page, so the mapped pages before an unmapped one are still returned. With
    // 4096-byte pages, 0x40 bytes from 0x1ff0 are read as 0x10 and then 0x30.
    uint32_t n = std::min<uint32_t>(len - static_cast<uint32_t>(out.size()), cpu::kPageSize - at % cpu::kPageSize);
    if (!mem.valid(at, n)) break;
    std::string piece(n, '\0');
    mem.read(at, std::span(reinterpret_cast<uint8_t*>(piece.data()), n));
    out += piece;
  }
  // A request for no bytes gets an empty answer, not an error.
  return out.empty() && len ? "E14" : to_hex(out);
}

std::string GdbStub::write_memory(std::string_view args, bool binary) {
  uint32_t addr, len;
  std::string_view data;
  kernel::Thread* t = selected();
  if (!t || !address_length(args, addr, len, ':', &data)) return "E01";
  // Binary data arrives with its escapes already undone by the channel, so it can be used as it
  // is.
  std::optional<std::string> bytes = binary ? std::optional<std::string>(std::string(data)) : from_hex(data);
  if (!bytes || bytes->size() != len) return "E01";
  kernel::Memory& mem = *t->process->memory;
  // GDB sends an empty X packet to find out whether binary writes are supported, so this succeeds
  // whatever the address is.
  if (len == 0) return "OK";
  // The whole range is checked before the write, so an invalid range is refused without changing a
  // byte.
  if (!mem.valid(addr, len)) return "E14";
  mem.write(addr, std::span(reinterpret_cast<const uint8_t*>(bytes->data()), len));
  return "OK";
}

// Builds a list such as "1,2,2a" by the same tests as thread(), so every number listed can also be
// selected.
std::string GdbStub::thread_list() {
  std::string out;
  for (kernel::Process* p : m_.processes()) {
    if (p->exited) continue;
    for (auto& t : p->threads)
      if (t->state != kernel::ThreadState::Exited && t->vcpu) out += (out.empty() ? "" : ",") + hex_of(t->tid);
  }
  return out;
}

std::string GdbStub::thread_info(uint32_t tid) const {
  kernel::Thread* t = thread(tid);
  if (!t) return "ended";
  // A thread in any live state but Blocked is shown as runnable.
  const char* state = t->state == kernel::ThreadState::Blocked ? "blocked" : "runnable";
  return "process " + std::to_string(t->process->pid) + " (" + printable(t->process->name) + "), " + state +
         (t->wait_reason.empty() ? "" : " (" + printable(t->wait_reason) + ")");
}

std::string GdbStub::transfer(std::string_view args) {
  // "OBJECT:read:ANNEX:OFFSET,LENGTH"
  auto take = [&]() {
    // Cuts off the text up to the next colon. From "features:read:target.xml:0,1000" three calls
    // take the names and leave "0,1000". An empty annex comes out as an empty part.
    size_t c = args.find(':');
    std::string_view part = args.substr(0, c);
    args = c == std::string_view::npos ? std::string_view{} : args.substr(c + 1);
    return part;
  };
  std::string_view object = take(), op = take(), annex = take();
  uint32_t offset, length;
  if (op != "read" || !address_length(args, offset, length)) return "";
  if (object == "features") return annex == "target.xml" ? xfer_piece(kTargetXml, offset, length) : "E00";
  // The list is built again for every piece, so pieces fit together only while the modules and the
  // selected thread stay the same, as they do during an undisturbed transfer.
  if (object == "libraries") return xfer_piece(libraries_xml(), offset, length);
  return "";
}

// Finds a file that GDB can open on the host. The directories are searched in their given order
// and the first match wins; without one the bare module name is returned.
std::string GdbStub::host_path(const kernel::LoadedModule& mod, bool program) const {
  std::error_code ec;
  if (program && !o_.program.empty()) return std::filesystem::absolute(o_.program, ec).string();
  for (const std::string& dir : m_.options().module_dirs) {
    // With `ec`, a directory that cannot be opened is passed over instead of throwing. File names
    // are lowered before the comparison, so this relies on mod.name being lower case.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (lower(e.path().filename().string()) == mod.name) return std::filesystem::absolute(e.path(), ec).string();
  }
  return mod.name;
}

std::string GdbStub::libraries_xml() const {
  // Each image at the address of its first section, as GDB places a
  // library's first segment; the program is relocated by qOffsets.
  std::string xml = "<library-list>\n";
  kernel::Thread* t = selected();
  if (t) {
    const auto& mods = t->process->modules;
    // Index 0 is the program itself, so the list starts with the second module.
    for (size_t i = 1; i < mods.size(); ++i)
      xml += "<library name=\"" + xml_escape(host_path(mods[i], false)) + "\"><segment address=\"0x" +
             hex_of(first_section(mods[i])) + "\"/></library>\n";
  }
  return xml + "</library-list>\n";
}

void GdbStub::start_watcher() {
  // joinable stays true even after the watcher's function has returned, so a new one starts only
  // after stop_watcher has joined the last.
  if (!connected_ || watcher_.joinable()) return;
  // Copied for the thread, which therefore never touches ch_ itself.
  int fd = ch_->fd();
  int wake = wake_[0];
  watcher_ = std::thread([this, fd, wake] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the socket, so once a stop is asked for, no further byte is taken from GDB.
      if (fds[1].revents) return;
      // Any event counts, a hang-up or error too; recv then tells which it was.
      if (fds[0].revents) {
        char c = 0;
        // GDB sends nothing but its interrupt while the target runs
        // (anything else is dropped: it cannot be answered before a stop);
        // a hang-up stops the machine too, and the stop finds GDB gone.
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\x03') {
          // A running vcpu stops at its next exit; a machine whose every
          // thread waits is woken from its idle wait.
          interrupted_.store(true);
          m_.kick_running();
          // One interrupt is enough: the stop that follows joins this thread, and the next
          // continue starts another.
          return;
        }
      }
    }
  });
}

// May be called at any time, with or without a watcher, but not from the watcher itself, which
// cannot join its own thread.
void GdbStub::stop_watcher() {
  if (!watcher_.joinable()) return;
  char b = 1;
  if (write(wake_[1], &b, 1) != 1) {
  }
  // From here on the calling thread is the only reader of the socket.
  watcher_.join();
  char drain[16];
  pollfd pf{wake_[0], POLLIN, 0};
  // The watcher does not read the wake byte, and may have ended on an interrupt before it came.
  // Left in the pipe, it would end the next watcher at once. The zero timeout keeps read from
  // blocking on an empty pipe.
  while (poll(&pf, 1, 0) > 0 && read(wake_[0], drain, sizeof drain) > 0) {
  }
}

}  // namespace quoll::debug
