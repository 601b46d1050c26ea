// Port access of programs: the list of opened ports and the engine's IN and
// OUT handlers that serve them.
#include "kernel/ports.h"

#include <map>

#include "kernel/kernel.h"
#include "util/text.h"

namespace quoll::kernel {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Being noreturn, it lets callers go on as if their check had passed: port_number dereferences its
// optional right after the test.
[[noreturn]] void bad(std::string_view list, std::string_view item, const std::string& why) {
  throw PortListError("port list \"" + std::string(list) + "\": \"" + std::string(item) + "\" " + why);
}

// One number of `item`: decimal, or hexadecimal after 0x.
uint16_t port_number(std::string_view list, std::string_view item, std::string_view text) {
  auto v = parse_number(trim(text));
  if (!v) bad(list, item, "is neither a port nor a range first-last");
  // Checked before the narrowing below, which would turn 0x10000 into port 0.
  if (*v > 0xFFFF) bad(list, item, "names a port above 0xFFFF");
  return static_cast<uint16_t>(*v);
}

// Keeps the low `size` bytes: size 2 gives the mask 0xFFFF. Size 4 returns early because shifting
// a 32-bit value by 32 is undefined.
uint32_t low_bytes(uint32_t v, int size) {
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

}  // namespace

void PortSet::open(uint16_t first, uint16_t last) {
  // The counter is wider than a port, since a 16-bit one would wrap from 0xFFFF to 0 and never
  // pass `last`.
  for (uint32_t p = first; p <= last; ++p) open_.set(p);
}

PortSet PortSet::parse(std::string_view list) {
  PortSet set;
  // A blank list must leave here, as the loop would reject it as an empty item.
  if (trim(list).empty()) return set;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view t = trim(item);
    // Also catches a trailing comma: "0x60," leaves an empty last item.
    if (t.empty()) bad(list, item, "is an empty item");
    size_t dash = t.find('-');
    if (dash == std::string_view::npos) {
      set.open(port_number(list, t, t));
    } else {
      uint16_t first = port_number(list, t, t.substr(0, dash));
      uint16_t last = port_number(list, t, t.substr(dash + 1));
      if (first > last) bad(list, t, "is a range that ends before it starts");
      set.open(first, last);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

void attach_ports(Process& p, std::shared_ptr<PortSet> ports, std::ostream& debug_out) {
  // The latches belong to this process alone.
  p.ports = std::make_unique<ProcessPorts>();
  p.ports->open = std::move(ports);
  p.ports->debug_out = &debug_out;
}

std::optional<uint32_t> port_access(Process& p, const cpu::PortAccess& io) {
  if (!p.ports || !p.ports->open->is_open(io.port)) return std::nullopt;
  auto& latches = p.ports->latches;
  if (io.write) {
    // Each write replaces the whole latch: after 0x12345678, a byte write of 0x9A makes a
    // double-word read give 0x9A.
    latches[io.port] = low_bytes(io.value, io.size);
    if (io.port == kDebugPort) p.ports->debug_out->put(static_cast<char>(io.value & 0xFF)).flush();
    return 0;
  }
  // Looked up with find, because operator[] would insert a zero latch and an unwritten port would
  // stop reading as ones.
  auto it = latches.find(io.port);
  return low_bytes(it == latches.end() ? 0xFFFFFFFFu : it->second, io.size);
}

cpu::Fault port_fault(const cpu::PortAccess& io, uint32_t eip) {
  cpu::Fault f;
  f.kind = cpu::FaultKind::CpuException;
  // Vector 13 is the x86 general protection fault.
  f.vector = 13;
  f.eip = eip;
  char b[96];
  snprintf(b, sizeof b, "%s I/O port 0x%04x, which was not opened to the program", io.write ? "write to" : "read from",
           io.port);
  f.detail = b;
  return f;
}

}  // namespace quoll::kernel
