// I/O ports opened to a program. The stand-in has no devices: an opened
// port is a latch that reads back the last value written to it, and port
// 0xE9, the usual debug console port of PC emulators, copies what is written
// to it to a host stream. Any other port access ends the process with a
// fault report naming the port, as the processor would refuse it.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cpu/engine.h"

namespace quoll::kernel {

class Process;

// A port list that cannot be read; what() names the list and the item.
struct PortListError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The debug console port: bytes written to it go to the debug stream.
constexpr uint16_t kDebugPort = 0xE9;

class PortSet {
 public:
  PortSet() = default;

  // Reads a port list: items separated by commas, each one port or an
  // inclusive range "first-last", each number in decimal or in hexadecimal
  // with a 0x prefix, from 0 to 0xFFFF; blanks around items are ignored.
  // "0x60,0x3f8-0x3ff,0xe9" opens 0x60, 0x3F8 to 0x3FF and 0xE9. An empty
  // list opens nothing. Throws PortListError for anything else.
  static PortSet parse(std::string_view list);

  void open(uint16_t port) { open_.set(port); }
  void open(uint16_t first, uint16_t last);  // inclusive; first <= last
  bool is_open(uint16_t port) const { return open_.test(port); }
  bool empty() const { return open_.none(); }
  size_t count() const { return open_.count(); }

 private:
  std::bitset<0x10000> open_;
};

// The ports of one process: which are open, and their latches.
struct ProcessPorts {
  std::shared_ptr<PortSet> open;
  std::map<uint16_t, uint32_t> latches;
  std::ostream* debug_out = nullptr;
};

// Opens `ports` to the process. Access is decided by the port the IN or OUT
// instruction names (its low 16 bits), for byte, word and double-word
// accesses alike. An opened port keeps the last value written to it for
// this process alone and reads back its low 1, 2 or 4 bytes; one never
// written reads as all ones, like a port with nothing behind it. A write to
// port 0xE9, when it is opened, also sends its low byte to `debug_out` (the
// debug port is a byte port). `debug_out` must outlive the process. A port
// that is not in `ports` faults the process.
void attach_ports(Process& p, std::shared_ptr<PortSet> ports, std::ostream& debug_out);

// Serves a port access of `p`: the value an IN reads (an OUT gives 0), or
// nullopt when the port is not open to it.
std::optional<uint32_t> port_access(Process& p, const cpu::PortAccess& io);
// The fault of a refused access at `eip`, as the processor would give it.
cpu::Fault port_fault(const cpu::PortAccess& io, uint32_t eip);

}  // namespace quoll::kernel
