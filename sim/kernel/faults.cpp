#include "kernel/faults.h"

#include <array>
#include <map>
#include <optional>
#include <sstream>

#include "pe/lines.h"
#include "util/text.h"

namespace quoll::kernel {

namespace {

std::optional<uint32_t> load32(const Process& p, uint32_t address) {
  if (address > UINT32_MAX - 4 || !p.memory->valid(address, 4)) return std::nullopt;
  return p.memory->read32(address);
}

bool is_code(const Process& p, uint32_t address) {
  const LoadedModule* m = p.module_at(address);
  if (!m) return false;
  const pe::Section* s = m->image->section_at(address - m->base);
  return s && s->executable();
}

// Whether `address` follows a call instruction in an image's code: a
// direct call (E8 rel32) or an indirect one through a register or memory
// (FF /2), the forms compilers emit.
bool looks_like_return(const Process& p, uint32_t address) {
  if (!is_code(p, address) || address < 7 || !p.memory->valid(address - 7, 7)) return false;
  std::array<uint8_t, 7> b{};
  p.memory->read(address - 7, b);
  auto at = [&](int back) { return b[7 - back]; };
  auto call_modrm = [](uint8_t m) { return (m & 0x38) == 0x10; };
  if (at(5) == 0xE8) return true;
  if (at(2) == 0xFF && call_modrm(at(1)) && ((at(1) >> 6) == 3 || ((at(1) >> 6) == 0 && (at(1) & 7) != 4 && (at(1) & 7) != 5)))
    return true;
  if (at(3) == 0xFF && call_modrm(at(2)) && (at(2) >> 6) == 1 && (at(2) & 7) != 4) return true;
  if (at(6) == 0xFF && call_modrm(at(5)) && ((at(5) >> 6) == 2 || (at(5) & 0xC7) == 0x05) && (at(5) & 7) != 4)
    return true;
  return false;
}

// Where in its function `eip` is, and whether that function begins with
// the frame set-up `push ebp; mov ebp, esp`.
struct InFunction {
  bool known = false;
  uint32_t offset = 0;
  bool frame_setup = false;
};

InFunction in_function(const Process& p, uint32_t eip) {
  InFunction r;
  const LoadedModule* m = p.module_at(eip);
  if (!m) return r;
  auto name = m->image->describe(eip - m->base);
  if (!name) return r;
  auto plus = name->rfind("+0x");
  if (plus == std::string::npos) return r;
  auto off = parse_number(std::string_view(*name).substr(plus + 1));
  if (!off || *off > eip) return r;
  r.known = true;
  r.offset = static_cast<uint32_t>(*off);
  uint32_t start = eip - r.offset;
  std::array<uint8_t, 3> b{};
  if (start <= UINT32_MAX - 3 && p.memory->valid(start, 3)) {
    p.memory->read(start, b);
    r.frame_setup = b[0] == 0x55 && ((b[1] == 0x89 && b[2] == 0xE5) || (b[1] == 0x8B && b[2] == 0xEC));
  }
  return r;
}

// The innermost function's caller, found without its frame: on entry, just
// after `push ebp`, or in a function that keeps no frame pointer (the
// modules are built optimised), where the return address is the first
// word above the stack pointer that follows a call.
std::optional<uint32_t> caller_without_frame(const Process& p, const cpu::Regs& r, const InFunction& fn) {
  if (fn.known && fn.frame_setup) {
    // Before `mov ebp, esp` the frame is not set up: the return address is
    // at ESP, or just above the pushed EBP. Only a word that follows a call
    // is taken.
    auto v = load32(p, fn.offset == 0 ? r.esp : r.esp + 4);
    if (v && looks_like_return(p, *v)) return v;
    return std::nullopt;
  }
  uint32_t limit = r.esp + 4 * kReturnScanWords;
  if (r.ebp > r.esp && r.ebp < limit) limit = r.ebp;
  if (limit < r.esp) limit = UINT32_MAX - 3;
  for (uint32_t a = r.esp; a < limit; a += 4) {
    auto v = load32(p, a);
    if (!v) break;
    if (looks_like_return(p, *v)) return v;
  }
  return std::nullopt;
}

// "0x80001010 (fault.exe!deep+0xc)" for code addresses, plus " at
// fault.c:7" where the image's line tables know `line_address`.
struct Namer {
  const Process& p;
  // Per image with line information: the RVAs asked and their answers.
  std::map<const LoadedModule*, std::map<uint32_t, std::optional<std::string>>> lines;
  std::string problem;

  void want(uint32_t line_address) {
    const LoadedModule* m = p.module_at(line_address);
    if (m && pe::has_line_info(*m->image)) lines[m][line_address - m->base];
  }
  void look_up() {
    for (auto& [m, table] : lines) {
      std::vector<uint32_t> rvas;
      for (auto& [rva, _] : table) rvas.push_back(rva);
      pe::LineLookup got = pe::source_lines(*m->image, rvas);
      if (!got.problem.empty() && problem.empty()) problem = got.problem;
      size_t i = 0;
      for (auto& [rva, line] : table) line = got.lines[i++];
    }
  }
  std::string name(uint32_t address, uint32_t line_address) const {
    std::string s = p.describe(address);
    const LoadedModule* m = p.module_at(line_address);
    if (!m) return s;
    auto t = lines.find(m);
    if (t == lines.end()) return s;
    auto l = t->second.find(line_address - m->base);
    if (l != t->second.end() && l->second) s += " at " + *l->second;
    return s;
  }
};

cpu::Regs regs_of(const Thread& t, const cpu::Fault& f) {
  cpu::Regs r;
  if (t.vcpu) r = t.vcpu->regs();
  r.eip = f.eip;
  return r;
}

std::string first_line(const Process& p, const Thread& t, const cpu::Fault& f, const Namer& names) {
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
  os << ", eip " << names.name(f.eip, f.eip);
  if (!p.init_running.empty()) os << ", in the entry point of " << printable(p.init_running);
  return os.str();
}

}  // namespace

Backtrace backtrace(const Process& p, const cpu::Regs& regs, uint32_t eip) {
  Backtrace bt;
  bt.frames.push_back(eip);
  InFunction fn = in_function(p, eip);
  if (!(fn.known && fn.frame_setup && fn.offset >= 3)) {
    // No frame of its own yet (or none at all): its caller comes from the
    // stack, and the frame pointer is still the caller's.
    if (auto ret = caller_without_frame(p, regs, fn)) bt.frames.push_back(*ret);
  }
  // Each frame: [fp] the caller's frame pointer, [fp+4] the return address.
  // A frame pointer of 0 is the outermost frame's.
  uint32_t fp = regs.ebp, low = regs.esp;
  while (fp != 0 && bt.frames.size() < kMaxBacktraceFrames) {
    if (fp < low) {
      bt.stopped = "the frame pointer " + hex32(fp) + " lies below the frame before it";
      break;
    }
    if ((fp & 3) != 0) {
      bt.stopped = "the frame pointer " + hex32(fp) + " is not aligned";
      break;
    }
    auto next = load32(p, fp);
    auto ret = fp <= UINT32_MAX - 8 ? load32(p, fp + 4) : std::nullopt;
    if (!next || !ret) {
      bt.stopped = "the frame pointer " + hex32(fp) + " is not in mapped memory";
      break;
    }
    if (!is_code(p, *ret)) break;  // returns outside every image: the outermost frame
    bt.frames.push_back(*ret);
    if (*next != 0 && *next <= fp) {
      bt.stopped = "the frame pointer " + hex32(*next) + " does not climb the stack";
      break;
    }
    low = fp + 8;
    fp = *next;
  }
  if (bt.frames.size() >= kMaxBacktraceFrames && bt.stopped.empty())
    bt.stopped = "only the innermost " + std::to_string(kMaxBacktraceFrames) + " frames are shown";
  return bt;
}

FaultReport fault_report(const Process& p, const Thread& t, const cpu::Fault& f, bool details) {
  FaultReport report;
  Namer names{p, {}, {}};
  names.want(f.eip);
  if (!details) {
    names.look_up();
    report.line = first_line(p, t, f, names);
    return report;
  }
  cpu::Regs r = regs_of(t, f);
  Backtrace bt = backtrace(p, r, f.eip);
  // A return address names the call before it: its line is that of the
  // byte before.
  for (size_t i = 1; i < bt.frames.size(); ++i) names.want(bt.frames[i] - 1);
  names.look_up();
  report.line = first_line(p, t, f, names);

  std::ostringstream os;
  os << "  registers: eax " << hex32(r.eax) << "  ebx " << hex32(r.ebx) << "  ecx " << hex32(r.ecx) << "  edx "
     << hex32(r.edx) << "\n"
     << "             esi " << hex32(r.esi) << "  edi " << hex32(r.edi) << "  ebp " << hex32(r.ebp) << "  esp "
     << hex32(r.esp) << "\n"
     << "             eip " << hex32(r.eip) << "  eflags " << hex32(r.eflags) << "  cs " << hex(r.cs) << "  ss "
     << hex(r.ss) << "  ds " << hex(r.ds) << "  es " << hex(r.es) << "  fs " << hex(r.fs) << "  gs " << hex(r.gs)
     << "\n";
  os << "  backtrace:\n";
  for (size_t i = 0; i < bt.frames.size(); ++i)
    os << "    #" << i << " " << names.name(bt.frames[i], i == 0 ? bt.frames[i] : bt.frames[i] - 1) << "\n";
  if (!bt.stopped.empty()) os << "    (the walk ends: " << bt.stopped << ")\n";
  if (!names.problem.empty()) os << "  (no source lines: " << names.problem << ")\n";
  report.details = os.str();
  return report;
}

}  // namespace quoll::kernel
