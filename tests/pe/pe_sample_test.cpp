// The reader on a module linked by the real toolchain (data/sample.c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/pe_image.h"
#include "util/text.h"

namespace {

using quoll::hex;
using quoll::pe::Image;

// Assembles four bytes, low byte first, so 05 00 00 00 reads as 5. The top byte is cast before its
// shift because a promoted int would overflow once that byte reached 0x80. Each access goes
// through at(), so an RVA too close to the end throws.
uint32_t word_at(const std::vector<uint8_t>& mem, uint32_t rva) {
  return mem.at(rva) | mem.at(rva + 1) << 8 | mem.at(rva + 2) << 16 | static_cast<uint32_t>(mem.at(rva + 3)) << 24;
}

// The module is parsed on the first call, and that one const Image is shared by the tests.
const Image& sample() {
  static const Image img = Image::load_file(PE_SAMPLE_MODULE);
  return img;
}

// Throwing on an unknown name stops the test there, instead of letting a made-up RVA feed the
// later checks.
uint32_t symbol(const char* name) {
  auto rva = sample().find_symbol(name);
  if (!rva) throw std::runtime_error(std::string("sample.mod has no symbol ") + name);
  return *rva;
}

// In the returned buffer the index is the RVA, whatever the base; only the addresses stored inside
// depend on `base`.
std::vector<uint8_t> load(uint32_t base) {
  std::vector<uint8_t> mem(sample().size_of_image(), 0);
  sample().load_into(mem, base);
  return mem;
}

TEST(PeSample, FollowsTheModuleImageRules) {
  const Image& img = sample();
  EXPECT_EQ(img.machine(), quoll::pe::kMachineI386);
  EXPECT_TRUE(img.is_dll());
  EXPECT_EQ(img.image_base(), 0x400000u);
  EXPECT_EQ(img.file_alignment(), 0x1000u);
  EXPECT_EQ(img.section_alignment(), 0x1000u);
  EXPECT_TRUE(img.has_relocations());
  // RelocatesToAnotherBase loops over these targets, and an empty list would leave its per-word
  // check with nothing to test.
  EXPECT_FALSE(img.relocation_targets().empty());
  EXPECT_EQ(img.export_name(), "sample.mod");
  EXPECT_TRUE(img.imports().empty());
  EXPECT_EQ(img.entry_rva(), symbol("module_main"));
}

TEST(PeSample, ExportsAreSortedAndMatchTheirSymbols) {
  const Image& img = sample();
  std::vector<std::string> names;
  for (const auto& e : img.exports()) {
    names.push_back(e.name);
    EXPECT_EQ(e.rva, symbol(e.name.c_str())) << e.name;
    EXPECT_EQ(img.find_export(e.name), e.rva) << e.name;
    const auto* s = img.section_at(e.rva);
    // Fatal, since the next check dereferences the section.
    ASSERT_NE(s, nullptr) << e.name;
    EXPECT_TRUE(s->executable()) << e.name;
  }
  // Comparing whole vectors pins the order and the count, so an extra export fails too.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "module_main", "zeta"}));
  // Internal functions stay out of the export table but are found by symbol.
  EXPECT_EQ(img.find_export("scale"), std::nullopt);
  EXPECT_TRUE(img.find_symbol("scale").has_value());
}

TEST(PeSample, SymbolsByCdeclAndRawName) {
  struct Case {
    const char* plain;
    const char* raw;
  };
  const Case cases[] = {{"module_main", "_module_main"}, {"scale", "_scale"}, {"counter", "_counter"},
                        {"counter_ptr", "_counter_ptr"}, {"greeting", "_greeting"}};
  for (const Case& c : cases) {
    // Two absent names would compare equal as nullopt, so presence is required first.
    ASSERT_TRUE(sample().find_symbol(c.plain).has_value()) << c.plain;
    EXPECT_EQ(sample().find_symbol(c.plain), sample().find_symbol(c.raw)) << c.plain;
  }
  const auto& syms = sample().symbols();
  // Equal RVAs are allowed, as several symbols may share an address.
  for (size_t i = 1; i < syms.size(); ++i) EXPECT_LE(syms[i - 1].rva, syms[i].rva) << syms[i].name;
}

TEST(PeSample, DescribeNamesCode) {
  struct Case {
    const char* function;
    uint32_t offset;
  };
  const Case cases[] = {{"module_main", 0}, {"zeta", 1}, {"scale", 2}, {"alpha", 3}};
  for (const Case& c : cases) {
    const std::string want = std::string(c.function) + "+" + hex(c.offset);
    EXPECT_EQ(sample().describe(symbol(c.function) + c.offset), want);
  }
  EXPECT_EQ(sample().describe(0x10), std::nullopt);  // headers
}

TEST(PeSample, LoadsAtItsBaseAsInTheFile) {
  const Image& img = sample();
  const std::vector<uint8_t> mem = load(img.image_base());
  // counter_ptr holds the address of counter; greeting points at "hello".
  EXPECT_EQ(word_at(mem, symbol("counter_ptr")), img.image_base() + symbol("counter"));
  EXPECT_EQ(word_at(mem, symbol("counter")), 5u);
  // The stored word is an absolute address; taking off the base gives the index into `mem`.
  const uint32_t greeting = word_at(mem, symbol("greeting")) - img.image_base();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mem.at(greeting))), "hello");
}

TEST(PeSample, RelocatesToAnotherBase) {
  const Image& img = sample();
  const std::vector<uint8_t> at_base = load(img.image_base());
  const uint32_t bases[] = {0x10000000, 0x00800000, 0x00010000};
  for (uint32_t base : bases) {
    SCOPED_TRACE(hex(base));
    const std::vector<uint8_t> mem = load(base);
    EXPECT_EQ(word_at(mem, symbol("counter_ptr")), base + symbol("counter"));
    const uint32_t greeting = word_at(mem, symbol("greeting")) - base;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mem.at(greeting))), "hello");
    // Each relocated word moved by the difference of the bases, nothing else changed.
    std::vector<bool> relocated(mem.size(), false);
    for (uint32_t t : img.relocation_targets()) {
      // The difference wraps modulo 2^32 for a lower base: with 0x10000 it is 0xffc10000, which
      // turns 0x401000 into 0x11000.
      EXPECT_EQ(word_at(mem, t), word_at(at_base, t) + (base - img.image_base())) << hex(t);
      // Plain indexing stays in range because word_at above has already thrown for a word that
      // runs past the end.
      for (uint32_t k = 0; k < 4; ++k) relocated[t + k] = true;
    }
    for (size_t i = 0; i < mem.size(); ++i)
      if (!relocated[i] && mem[i] != at_base[i]) {
        // Non-fatal, and the break reports just the first stray byte, so the remaining bases are
        // still tried.
        ADD_FAILURE() << "unrelocated byte at " << hex(i) << " changed";
        break;
      }
  }
}

}  // namespace
