// Calls the kernel cannot serve as asked get one warning line and -1; guest
// faults end the process with a report and never reach the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::harness::Options;

namespace {

// Provokes refusals and faults and checks how the kernel reports them. For refusals, gate52_site
// builds a small guest routine that calls int52_gate, place puts it in guest memory and try_call
// runs it; the guest gets -1 back and the warning lands in the stream that Warned holds. For
// faults, try_call gives no result and the report is read from the process. The handler tests need
// no guest and work on a Dispatcher directly.
struct Warned {
  std::ostringstream warnings;
  // Declared after the stream because members are built in order and destroyed in reverse: the
  // machine is given the stream's address while p is built, and the stream outlives it.
  GuestProcess p;
  Warned() : p(start(warnings)) {}
  static GuestProcess start(std::ostringstream& w) {
    Options o = quoll::harness::default_options();
    o.machine.warnings = &w;
    return GuestProcess::with_ulib(o);
  }
};

// push imm8 words (last first), push the number, call int52_gate, add esp.
std::vector<uint8_t> gate52_site(GuestProcess& p, uint32_t at, uint8_t number, std::vector<uint8_t> args,
                                 uint8_t cleanup) {
  std::vector<uint8_t> c;
  // Going from last to first leaves args[0] directly above the call number on the stack. The
  // pushed byte is sign-extended, so only values up to 0x7F arrive unchanged.
  for (auto it = args.rbegin(); it != args.rend(); ++it) c.insert(c.end(), {0x6A, *it});
  c.insert(c.end(), {0x6A, number, 0xE8, 0, 0, 0, 0});
  // A near call counts from the end of its own instruction, which is the end of c at this point.
  // With no arguments that is 7 bytes in, so the distance is int52_gate - (at + 7). This must come
  // before the cleanup bytes are appended.
  int32_t rel = static_cast<int32_t>(p.address_of("int52_gate") - (at + static_cast<uint32_t>(c.size())));
  std::memcpy(&c[c.size() - 4], &rel, 4);
  // cleanup must be 4 bytes for the number plus 4 for each argument, or the ret takes the wrong
  // word as its return address.
  c.insert(c.end(), {0x83, 0xC4, cleanup, 0xC3});
  return c;
}

uint32_t place(GuestProcess& p, uint8_t number, std::vector<uint8_t> args, uint8_t cleanup) {
  // The address is needed before the code exists, since the call inside is relative to it. The
  // routine takes 11 bytes plus 2 for each argument, so 64 bytes hold up to 26 arguments.
  uint32_t at = p.alloc(64);
  auto code = gate52_site(p, at, number, std::move(args), cleanup);
  p.write(at, code);
  return at;
}

TEST(Dispatcher, MisusedCallsFailWithOneWarning) {
  struct Case {
    const char* what;
    uint8_t number;
    std::vector<uint8_t> args;
    uint8_t cleanup;
    const char* warning;
  };
  // The counts in the warnings include the call number itself: one argument makes a count of 2 and
  // a cleanup of 8, and a call without arguments, such as 53, has a count of 1.
  const Case cases[] = {
      {"unknown number", 33, {}, 4, "unknown kernel call 33 through gate 0x52"},
      {"number 0", 0, {}, 4, "unknown kernel call 0"},
      {"number above the table", 71, {}, 4, "unknown kernel call 71"},
      {"gate 0x50 call through gate 0x52", 7, {16}, 8, "kernel call 7 (malloc) through gate 0x52 instead of 0x50"},
      {"count too small", 19, {1}, 8, "kernel call 19 (open) with argument count 2 instead of 3"},
      {"count too large", 53, {1}, 8, "kernel call 53 (get_cur_process_id) with argument count 2 instead of 1"},
  };
  for (const Case& c : cases) {
    // A new process and stream for each case, so that the newline count below covers this case's
    // warning alone.
    Warned w;
    uint32_t site = place(w.p, c.number, c.args, c.cleanup);
    auto r = w.p.try_call(site, {});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(static_cast<int32_t>(*r), -1) << c.what;
    std::string text = w.warnings.str();
    EXPECT_NE(text.find(c.warning), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": one line\n" << text;
  }
}

// A host failure inside a call (the host out of memory, any exception) is
// the call's -1 with one warning line; the guest goes on.
TEST(Dispatcher, HostExceptionsInACallAreItsRefusal) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    const char* warning;
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "kernel call 53 (get_cur_process_id): the host has no memory"},
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); },
       "kernel call 53 (get_cur_process_id): disk on fire; it fails with -1"},
  };
  for (const Case& c : cases) {
    Warned w;
    w.p.override_call(53, [&](quoll::kernel::Call&) -> std::optional<quoll::kernel::CallResult> {
      c.thrower();
      // Not reached, as both throwers throw; it only completes the declared return type.
      return std::nullopt;
    });
    uint32_t site = place(w.p, 53, {}, 4);
    auto r = w.p.try_call(site, {});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(static_cast<int32_t>(*r), -1) << c.what;
    std::string text = w.warnings.str();
    EXPECT_NE(text.find(c.warning), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": one line\n" << text;
    // With the override gone, the same routine in the same process must give the pid, which shows
    // that the exception harmed neither the guest nor the kernel's handling of the call.
    w.p.clear_overrides();
    EXPECT_EQ(static_cast<int32_t>(*w.p.try_call(site, {})), static_cast<int32_t>(w.p.process().pid)) << c.what;
  }
}

TEST(Dispatcher, Gate50CallThroughTheWrongGateFails) {
  Warned w;
  // system_call with a gate 0x52 number: the record reaches gate 0x50.
  uint32_t r = w.p.call("system_call", {53, 0});
  EXPECT_EQ(static_cast<int32_t>(r), -1);
  EXPECT_NE(w.warnings.str().find("through gate 0x50 instead of 0x52"), std::string::npos) << w.warnings.str();
}

TEST(Dispatcher, EveryCallOfTheTableIsServed) {
  quoll::kernel::Dispatcher d;
  quoll::kernel::register_all_calls(d);
  // The table also holds entries that are not present; those need no handler and are passed over.
  for (const auto& c : quoll::kernel::kCalls) {
    if (c.present()) {
      EXPECT_TRUE(d.served(c.number)) << "call " << c.number << " (" << c.name << ")";
    }
  }
  EXPECT_FALSE(d.served(32)) << "32 is no call";
}

// A second handler for one call, or one for a number the table lacks, is a
// fault of the kernel's own code: it throws when the kernel starts instead of
// replacing a handler or vanishing.
TEST(Dispatcher, RefusesASecondHandlerOrOneForNoCall) {
  using quoll::kernel::Kcall;
  quoll::kernel::Handler h = [](quoll::kernel::Call&) { return quoll::kernel::CallResult::of(0); };
  struct Case { const char* what; Kcall call; const char* message; };
  const Case cases[] = {
      {"second handler", Kcall::PAUSE, "kernel call 26 (pause) has two handlers"},
      {"number 32", static_cast<Kcall>(32), "kernel call 32, which the call table does not have"},
      {"number 71", static_cast<Kcall>(71), "kernel call 71, which the call table does not have"},
  };
  for (const Case& c : cases) {
    quoll::kernel::Dispatcher d;
    // PAUSE is taken before each case, so the first case fails as a duplicate, while 32 and 71
    // fail for their number although nothing holds them.
    d.set_handler(Kcall::PAUSE, h);
    try {
      d.set_handler(c.call, h);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  quoll::kernel::Dispatcher d;
  quoll::kernel::register_all_calls(d);
  // The dispatcher is already full here, so the second round must throw at a handler it repeats.
  EXPECT_THROW(quoll::kernel::register_all_calls(d), std::logic_error) << "every family registers once";
}

TEST(Faults, EndTheProcessWithAReport) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    const char* report;
  };
  const Case cases[] = {
      {"null write", {0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0}, "write to unmapped memory at address 0x00000000"},
      {"wild read", {0xA1, 0x00, 0x10, 0x00, 0x00}, "read of unmapped memory at address 0x00001000"},
      {"invalid instruction", {0x0F, 0x0B}, "invalid"},
      {"division by zero", {0x31, 0xC9, 0x31, 0xD2, 0xB8, 1, 0, 0, 0, 0xF7, 0xF1}, "divide error"},
      {"jump to nowhere", {0xB8, 0x00, 0x00, 0x00, 0x70, 0xFF, 0xE0}, "execution of unmapped memory"},
      {"jump to address 0", {0x31, 0xC0, 0xFF, 0xE0}, "execution of unmapped memory, eip 0x00000000"},
      {"write to code", {0xA3, 0, 0, 0, 0}, "write to read-only memory"},
  };
  for (const Case& c : cases) {
    Warned w;
    std::vector<uint8_t> code = c.code;
    if (std::string(c.what) == "write to code") {
      uint32_t target = w.p.address_of("printf");
      // The address of printf is known only once the process exists, so it is written over the
      // four zero bytes after the opcode, in a copy because the table is const.
      std::memcpy(&code[1], &target, 4);
    }
    uint32_t at = w.p.code(code);
    // An empty result means that the call never came back; the checks below tell a fault from an
    // ordinary exit by the non-zero code and the report.
    EXPECT_FALSE(w.p.try_call(at, {})) << c.what;
    EXPECT_TRUE(w.p.exited()) << c.what;
    EXPECT_NE(w.p.exit_code(), 0) << c.what;
    std::string report = w.p.process().fault_report;
    EXPECT_NE(report.find(c.report), std::string::npos) << c.what << ": " << report;
    EXPECT_NE(report.find("process 1"), std::string::npos) << report;
  }
}

TEST(Faults, NameTheCodeAsModuleSymbolOffset) {
  Warned w;
  // memcpy to address 0 faults inside the library.
  EXPECT_FALSE(w.p.try_call(w.p.address_of("memcpy"), std::vector<uint32_t>{0, w.p.str("abcd"), 4}));
  std::string report = w.p.process().fault_report;
  EXPECT_NE(report.find("write to unmapped memory at address 0x00000000"), std::string::npos) << report;
  // The text stops at "+0x" because the offset within memcpy depends on the library's build.
  EXPECT_NE(report.find("(ulib.mod!memcpy+0x"), std::string::npos) << report;
}

TEST(Faults, StackOverflowHitsTheGuardPage) {
  Warned w;
  // call $ (recurse forever)
  uint32_t at = w.p.code(std::vector<uint8_t>{0xE8, 0xFB, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(w.p.try_call(at, {}));
  // Each call pushes a 4-byte return address that nothing pops, so the stack runs down to its
  // guard page. The report must name this as a stack overflow and not as a plain write to unmapped
  // memory.
  EXPECT_NE(w.p.process().fault_report.find("stack overflow"), std::string::npos) << w.p.process().fault_report;
}

}  // namespace
