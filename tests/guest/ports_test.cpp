// Port access: the port list, opened ports as latches, the debug port, and
// the fault that ends a program touching a port it was not given.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "harness/guest_process.h"
#include "kernel/ports.h"

using quoll::harness::GuestProcess;
using quoll::kernel::PortListError;
using quoll::kernel::PortSet;

namespace {

// Each row pairs a list with sample ports and the exact number of open ports, so a port opened by
// mistake shows in the count even if no sample names it. The first row opens 1 + 8 + 1 = 10, since
// a range includes both ends.
TEST(Ports, ParseList) {
  // The full range opens 0x10000 ports, one more than a uint16_t holds, so the count needs a wider
  // type than the ports.
  struct Case { const char* list; std::vector<uint16_t> open, closed; size_t count; };
  const Case cases[] = {
      {"0x60,0x3f8-0x3ff,0xe9", {0x60, 0x3F8, 0x3FC, 0x3FF, 0xE9}, {0x61, 0x3F7, 0x400, 0xE8}, 10},
      {"", {}, {0, 0xE9, 0xFFFF}, 0},
      {"96", {0x60}, {0x61}, 1},
      {" 0x80 , 0X81-0x81 ,65535", {0x80, 0x81, 0xFFFF}, {0x82}, 3},
      {"0-0xffff", {0, 0x1234, 0xFFFF}, {}, 0x10000},
      {"0xe9,0xe9", {0xE9}, {}, 1},
  };
  for (const Case& c : cases) {
    PortSet s = PortSet::parse(c.list);
    for (uint16_t port : c.open) EXPECT_TRUE(s.is_open(port)) << '"' << c.list << "\" opens 0x" << std::hex << port;
    for (uint16_t port : c.closed)
      EXPECT_FALSE(s.is_open(port)) << '"' << c.list << "\" leaves 0x" << std::hex << port << " closed";
    EXPECT_EQ(s.count(), c.count) << '"' << c.list << '"';
  }
}

// A malformed list must throw, and the message must contain the offending item. An empty item is
// expected as a pair of quotes, because an empty search string would be found in every message.
TEST(Ports, ParseErrorsNameTheItem) {
  struct Case { const char* list; const char* item; };
  const Case cases[] = {
      {"0x10000", "0x10000"}, {"65536", "65536"}, {"0x60,,0x61", "\"\""}, {"0x60,", "\"\""},
      {"0x3ff-0x3f8", "0x3ff-0x3f8"}, {"port", "port"}, {"0x", "0x"}, {"-5", "-5"}, {"0x60-", "0x60-"},
      {"12abc", "12abc"}, {"0x99999999999999999999", "0x99999999999999999999"},
  };
  for (const Case& c : cases) {
    try {
      PortSet::parse(c.list);
      // Reached only when parse returns normally; without it a missing exception would pass
      // unnoticed, as the check in the handler would never run.
      ADD_FAILURE() << '"' << c.list << "\" was accepted";
    } catch (const PortListError& e) {
      EXPECT_NE(std::string(e.what()).find(c.item), std::string::npos) << '"' << c.list << "\": " << e.what();
    }
  }
}

struct Ported {
  GuestProcess p = GuestProcess::with_ulib();
  std::ostringstream debug;
  explicit Ported(const char* list) {
    // Attaching happens in the body, when both the process and the stream exist. A malformed list
    // throws out of the constructor.
    quoll::kernel::attach_ports(p.process(), std::make_shared<PortSet>(PortSet::parse(list)), debug);
  }
};

TEST(Ports, OpenedPortReadsBackTheLastValue) {
  Ported g("0x60,0x3f8-0x3ff");
  GuestProcess& p = g.p;
  uint32_t d = p.alloc(4);
  struct Step { const char* fn; uint32_t port, value, want; };
  // The steps share one set of latches, so their order matters: the second overwrites the first at
  // 0x3F8. Port 0x103F9 is cut to 0x3F9, which lies in the opened range.
  const Step steps[] = {
      {"koutpd", 0x3F8, 0x12345678, 0x12345678},
      {"koutpw", 0x3F8, 0xABCD, 0xABCD},           // a word write replaces the whole latch
      {"koutpd", 0x60, 0xCAFEBABE, 0xCAFEBABE},
      {"koutpd", 0x103F9, 0x11111111, 0x11111111},  // only the low 16 bits name the port
      {"koutpw", 0x3FF, 0x12345, 0x2345},           // a 16-bit value
  };
  for (const Step& s : steps) {
    p.call(s.fn, {s.port, s.value});
    // Clearing the cell keeps a kinpd that stores nothing from passing on the previous step's
    // value.
    p.set_u32(d, 0);
    p.call("kinpd", {s.port, d});
    EXPECT_EQ(p.u32(d), s.want) << s.fn << "(0x" << std::hex << s.port << ", 0x" << s.value << ")";
  }
  // The latches are per port: 0x3F8 still holds its word.
  p.call("kinpd", {0x3F8, d});
  EXPECT_EQ(p.u32(d), 0xABCDu);
  // 0x3FA follows 0x3F9, which took a 32-bit write; all ones here shows that a wide write does not
  // spill into the next port.
  p.call("kinpd", {0x3FA, d});
  EXPECT_EQ(p.u32(d), 0xFFFFFFFFu) << "a port never written reads as all ones";
  EXPECT_FALSE(p.exited());
}

TEST(Ports, DebugPortSendsItsBytesToTheDebugStream) {
  Ported g("0xe9");
  for (char ch : std::string("hi\n")) g.p.call("koutpw", {0xE9, static_cast<uint8_t>(ch)});
  // The low byte of 0x44434241 is 0x41, 'A', so one character joins the stream while the latch
  // keeps all four bytes.
  g.p.call("koutpd", {0xE9, 0x44434241});  // the low byte: a byte port
  EXPECT_EQ(g.debug.str(), "hi\nA");
  uint32_t d = g.p.alloc(4);
  g.p.call("kinpd", {0xE9, d});
  EXPECT_EQ(g.p.u32(d), 0x44434241u) << "the debug port is a latch like every opened port";
}

TEST(Ports, ClosedDebugPortSendsNothing) {
  Ported g("0x60");
  // An empty result means that the call did not return to its caller.
  auto r = g.p.try_call(g.p.address_of("koutpw"), std::vector<uint32_t>{0xE9, 'x'});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(g.debug.str(), "");
}

TEST(Ports, RefusedPortFaultsTheProcess) {
  struct Case { const char* list; const char* fn; uint32_t port; const char* report; };
  // 0x3F7 and 0x400 lie just outside the opened range, one on each side. The report writes the
  // port as four lower-case hex digits.
  const Case cases[] = {
      {"", "kinpd", 0x60, "read from I/O port 0x0060, which was not opened to the program"},
      {"0x60", "koutpd", 0x64, "write to I/O port 0x0064, which was not opened to the program"},
      {"0x3f8-0x3ff", "koutpw", 0x3F7, "write to I/O port 0x03f7, which was not opened to the program"},
      {"0x3f8-0x3ff", "kinpd", 0x400, "read from I/O port 0x0400, which was not opened to the program"},
  };
  for (const Case& c : cases) {
    // The fault ends the process, so each row needs a fresh one.
    Ported g(c.list);
    uint32_t d = g.p.alloc(4);
    // kinpd takes the address for its result as second argument, while the write calls take a
    // value. Converting to std::string compares the text, not the pointers.
    uint32_t second = c.fn == std::string("kinpd") ? d : 0;
    auto r = g.p.try_call(g.p.address_of(c.fn), std::vector<uint32_t>{c.port, second});
    EXPECT_FALSE(r.has_value()) << c.fn << " on \"" << c.list << '"';
    EXPECT_TRUE(g.p.exited()) << c.fn << " on \"" << c.list << '"';
    EXPECT_NE(g.p.process().fault_report.find(c.report), std::string::npos)
        << c.fn << " on \"" << c.list << "\": " << g.p.process().fault_report;
  }
}

TEST(Ports, WithoutAttachEveryPortFaults) {
  GuestProcess p = GuestProcess::with_ulib();
  // No port list is attached here, so even the debug port is refused.
  auto r = p.try_call(p.address_of("koutpd"), std::vector<uint32_t>{0xE9, 0});
  EXPECT_FALSE(r.has_value());
  EXPECT_NE(p.process().fault_report.find("I/O port 0x00e9"), std::string::npos) << p.process().fault_report;
}

}  // namespace
