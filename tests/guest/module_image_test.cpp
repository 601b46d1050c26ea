// The built ulib.mod follows the module image rules, and its export table
// holds exactly the exported set listed under tests/guest/exports/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "harness/guest_process.h"
#include "kernel/calls.h"
#include "guest_checks.h"
#include "pe/pe_image.h"

namespace {

std::set<std::string> expected_exports() {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(std::string(QUOLL_TEST_SOURCE_DIR) + "/exports")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

quoll::pe::Image ulib() { return quoll::pe::Image::load_file(quoll::harness::build_mod_dir() + "/ulib.mod"); }

TEST(UlibImage, FollowsTheModuleImageRules) {
  auto img = ulib();
  quoll::testing::expect_module_image_rules(img, "ulib.mod");
  EXPECT_TRUE(img.imports().empty()) << "ulib.mod imports nothing";
}

TEST(UlibImage, ExportsExactlyTheExportedSetInAscendingOrder) {
  auto img = ulib();
  std::vector<std::string> got;
  for (auto& e : img.exports()) got.push_back(e.name);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "exports by name in ascending order";
  std::set<std::string> have(got.begin(), got.end()), want = expected_exports();
  for (auto& n : want) EXPECT_TRUE(have.count(n)) << "missing export " << n;
  for (auto& n : have) EXPECT_TRUE(want.count(n)) << "unexpected export " << n;
  EXPECT_FALSE(have.count("system_call")) << "the gates stay internal";
}

// Every gate 0x52 call site in the library is "push imm8 (the number);
// call int52_gate; add esp, 4*(argc+1)", so the kernel always gets the
// count the call table gives that number.
TEST(UlibImage, EveryGate52CallSiteCleansUpTheTableCount) {
  auto img = ulib();
  std::vector<uint8_t> mem(img.size_of_image());
  img.load_into(mem, img.image_base());
  uint32_t gate = *img.find_symbol("int52_gate");
  int sites = 0;
  for (auto& s : img.sections()) {
    if (!s.executable()) continue;
    for (uint32_t at = s.rva; at + 8 <= s.rva + s.virtual_size; ++at) {
      if (mem[at] != 0xE8) continue;
      int32_t rel;
      std::memcpy(&rel, &mem[at + 1], 4);
      if (at + 5 + static_cast<uint32_t>(rel) != gate) continue;
      ++sites;
      SCOPED_TRACE("call site at rva " + std::to_string(at));
      ASSERT_EQ(mem[at - 2], 0x6A) << "call number pushed last";
      uint32_t number = mem[at - 1];
      const auto* info = quoll::kernel::find_call(number);
      ASSERT_NE(info, nullptr) << "call " << number;
      EXPECT_EQ(info->gate, 0x52) << "call " << number;
      ASSERT_EQ(mem[at + 5], 0x83);
      ASSERT_EQ(mem[at + 6], 0xC4);
      EXPECT_EQ(mem[at + 7], 4 * info->gate52_count()) << "call " << number;
    }
  }
  EXPECT_GT(sites, 0);
}

}  // namespace
