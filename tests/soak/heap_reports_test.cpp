// The guest heap reports what it is wrongly given: a second free of a block
// and a free of an address that is no block each get one warning line
// naming the address and the code, are refused, and leave the heap and the
// process as they were.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "harness/guest_process.h"

namespace {

using quoll::harness::GuestProcess;

TEST(GuestHeapReports, DoubleAndUnknownFreesAreReportedAndRefused) {
  std::ostringstream warnings;
  auto o = quoll::harness::default_options();
  o.machine.warnings = &warnings;
  GuestProcess p = GuestProcess::with_ulib(o);
  uint32_t a = p.call("malloc", {64});
  uint32_t b = p.call("malloc", {64});
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  p.call("free", {a});
  struct Case {
    const char* what;
    uint32_t address;
    const char* says;
  };
  const Case cases[] = {
      {"a block freed before", a, "already freed"},
      {"the middle of a live block", b + 8, "not a heap block"},
      {"scratch memory that is no block", p.alloc(32), "not a heap block"},
      {"an address nothing maps", 0x1230u, "not a heap block"},
  };
  for (const Case& c : cases) {
    size_t blocks = p.process().heap->live_blocks();
    warnings.str("");
    p.clear_trace();
    p.call("free", {c.address});
    auto frees = p.calls(8);
    ASSERT_EQ(frees.size(), 1u) << c.what;
    EXPECT_EQ(frees[0].result, -1) << c.what << ": refused";
    std::string w = warnings.str();
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << c.what << ": one line: " << w;
    EXPECT_NE(w.find(c.says), std::string::npos) << c.what << ": " << w;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", c.address);
    EXPECT_NE(w.find(hex), std::string::npos) << c.what << ": names the address: " << w;
    EXPECT_NE(w.find("ulib.mod!"), std::string::npos) << c.what << ": names the code: " << w;
    EXPECT_EQ(p.process().heap->live_blocks(), blocks) << c.what;
  }
  EXPECT_EQ(p.process().heap->block_size(b).value_or(0) >= 64, true) << "the live block is still whole";
  p.call("free", {b});
  EXPECT_EQ(p.finish(3), 3) << "the process goes on to its normal end";
}

}  // namespace
