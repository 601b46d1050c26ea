// The reader on a hand-built image: what it reports for a good one, and how
// it refuses each damaged field.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pe/pe_image.h"
#include "test_image.h"
#include "util/text.h"

namespace {

using namespace pe_test;
using quoll::hex;
using quoll::pe::Image;
using quoll::pe::PeError;

using Bytes = std::vector<uint8_t>;

// Exercises a PE32 reader on a small i386 image built in memory, where the expected values are
// known exactly. Accessor tests read the intact image through parse_good; variants patch a byte
// copy from make_image first and then hand it to Image::parse, so a change must be made before
// parsing to count. The load tests map a parsed image at several bases and compare memory byte by
// byte. The refusal tests run a table of single damages, then odd files on disk, then seeded
// random damage. Tests share only constants, so their order does not matter. The name "t.mod" is
// what error messages are expected to start with.
Image parse_good() { return Image::parse(make_image(), "t.mod"); }

// The expected numbers are the header fields of the built image, so a change to make_image has to
// be matched here.
TEST(PeImage, Headers) {
  const Image img = parse_good();
  EXPECT_EQ(img.file_name(), "t.mod");
  EXPECT_EQ(img.machine(), 0x14c);
  // 0x2102 combines executable (0x0002), 32-bit machine (0x0100) and DLL (0x2000). The last bit is
  // what makes is_dll true, and later tests alter single bits of this same value.
  EXPECT_EQ(img.characteristics(), 0x2102);
  EXPECT_TRUE(img.is_dll());
  EXPECT_EQ(img.image_base(), kBase);
  EXPECT_EQ(img.size_of_image(), kImageSize);
  EXPECT_EQ(img.size_of_headers(), kHeadersSize);
  EXPECT_EQ(img.entry_rva(), 0x1000u);
  EXPECT_EQ(img.section_alignment(), 0x1000u);
  EXPECT_EQ(img.file_alignment(), 0x200u);
}

TEST(PeImage, Sections) {
  const Image img = parse_good();
  // Both sizes are listed because they differ in both directions: .text has 0x40 virtual bytes but
  // 0x200 raw ones, and the loader tests depend on the raw bytes being mapped in full.
  struct Want {
    const char* name;
    uint32_t rva, vsize, raw_off, raw_size;
    bool exec, write;
  };
  const Want want[] = {
      {".text", 0x1000, 0x40, 0x200, 0x200, true, false},
      {".rdata", 0x2000, 0x300, 0x400, 0x400, false, true},
      {".reloc", 0x3000, kRelocDirSize, 0x800, 0x200, false, false},
  };
  // This has to be an ASSERT: the loop indexes sections() by the expected count and would read out
  // of bounds if fewer were parsed.
  ASSERT_EQ(img.sections().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& s = img.sections()[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.rva, want[i].rva);
    EXPECT_EQ(s.virtual_size, want[i].vsize);
    EXPECT_EQ(s.raw_offset, want[i].raw_off);
    EXPECT_EQ(s.raw_size, want[i].raw_size);
    EXPECT_EQ(s.executable(), want[i].exec);
    EXPECT_EQ(s.writable(), want[i].write);
  }
}

TEST(PeImage, SectionNameFromStringTableAndZeroVirtualSize) {
  Bytes b = make_image();
  // The name field is 8 bytes, padded with NUL. Clearing it first keeps the tail of ".reloc" from
  // following "/4", which would make the decimal offset unreadable.
  std::memset(&b[section_header(2)], 0, 8);
  // A section name of a slash and decimal digits is an offset into the COFF string table. Offset 4
  // is the first one possible for a string, since the table's own 4-byte size field comes before
  // it.
  put_bytes(b, section_header(2), "/4", 2);
  put32(b, section_header(2) + 8, 0);  // VirtualSize 0: the raw size is mapped
  const Image img = Image::parse(b, "t.mod");
  EXPECT_EQ(img.sections()[2].name, ".reloc.long");
  // The parsed size is already the substituted one: the raw size 0x200 stands in for the 0, so
  // users of virtual_size need no special case.
  EXPECT_EQ(img.sections()[2].virtual_size, 0x200u);
}

// A section owns its range up to the next multiple of the section alignment, not just its virtual
// size. For .text, 0x1000 + 0x40 rounds up to 0x2000, so 0x1fff belongs to it and 0x2000 is
// already .rdata. Header addresses such as 0x1ff belong to no section.
TEST(PeImage, SectionAt) {
  const Image img = parse_good();
  struct Case {
    uint32_t rva;
    const char* section;  // nullptr: none
  };
  const Case cases[] = {
      {0x0, nullptr},      {0x1ff, nullptr},     {0x1000, ".text"}, {0x1fff, ".text"},  // padded to alignment
      {0x2000, ".rdata"},  {0x3017, ".reloc"},   {0x3fff, ".reloc"}, {0x4000, nullptr},
      {0xffffffff, nullptr},
  };
  for (const Case& c : cases) {
    const auto* s = img.section_at(c.rva);
    if (c.section) {
      // ASSERT stops the test before the next line would follow a null pointer.
      ASSERT_NE(s, nullptr) << hex(c.rva);
      EXPECT_EQ(s->name, c.section) << hex(c.rva);
    } else {
      EXPECT_EQ(s, nullptr) << hex(c.rva);
    }
  }
}

// Exports come back in name order, each joined to its address through the ordinal table. Alpha is
// first by name yet has ordinal 2, because its index 1 in the address table is added to the
// ordinal base 1; beta uses index 0 and gets ordinal 1.
TEST(PeImage, Exports) {
  const Image img = parse_good();
  EXPECT_EQ(img.export_name(), "x.mod");
  ASSERT_EQ(img.exports().size(), 2u);
  EXPECT_EQ(img.exports()[0].name, "alpha");
  EXPECT_EQ(img.exports()[0].ordinal, 2u);
  EXPECT_EQ(img.exports()[0].rva, 0x1000u);
  EXPECT_EQ(img.exports()[1].name, "beta");
  EXPECT_EQ(img.exports()[1].ordinal, 1u);
  EXPECT_EQ(img.exports()[1].rva, 0x1020u);

  struct Case {
    const char* name;
    std::optional<uint32_t> rva;
  };
  // Export lookup wants the exact name. "alph" shows that a prefix does not match, and "_alpha"
  // that no underscore is dropped, which is unlike find_symbol.
  const Case cases[] = {{"alpha", 0x1000}, {"beta", 0x1020}, {"gamma", std::nullopt},
                        {"alph", std::nullopt}, {"", std::nullopt}, {"_alpha", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(img.find_export(c.name), c.rva) << c.name;
}

TEST(PeImage, NoExportDirectory) {
  Bytes b = make_image();
  // Both halves of the directory entry are cleared, because a size left beside RVA 0 is refused as
  // damage rather than taken as absent.
  put32(b, data_dir(0), 0);
  put32(b, data_dir(0) + 4, 0);
  const Image img = Image::parse(b, "t.mod");
  EXPECT_EQ(img.export_name(), "");
  EXPECT_TRUE(img.exports().empty());
  EXPECT_EQ(img.find_export("alpha"), std::nullopt);
}

// Each function carries the address of its own IAT slot, the place a loader would fill. Slots are
// 4 bytes apart, so the second import is at kIat + 4 even though it is by ordinal and has no name.
TEST(PeImage, Imports) {
  const Image img = parse_good();
  ASSERT_EQ(img.imports().size(), 1u);
  const auto& m = img.imports()[0];
  EXPECT_EQ(m.module, "ulib.mod");
  ASSERT_EQ(m.funcs.size(), 2u);
  EXPECT_EQ(m.funcs[0].name, "malloc");
  EXPECT_EQ(m.funcs[0].hint, 5);
  EXPECT_FALSE(m.funcs[0].by_ordinal);
  EXPECT_EQ(m.funcs[0].iat_rva, kIat);
  EXPECT_EQ(m.funcs[1].name, "");
  EXPECT_TRUE(m.funcs[1].by_ordinal);
  EXPECT_EQ(m.funcs[1].ordinal, 7u);
  EXPECT_EQ(m.funcs[1].iat_rva, kIat + 4);
}

TEST(PeImage, ImportsReadFromFirstThunkWhenThereIsNoLookupTable) {
  Bytes b = make_image();
  // With this field at 0 the reader has to take the thunks from FirstThunk, the table that is
  // otherwise only the place to write resolved addresses.
  put32(b, file_of(kImportDir), 0);  // OriginalFirstThunk
  // The IAT slot now has to hold a hint/name RVA itself, since it has become the only source of
  // the import.
  put32(b, file_of(kIat), kHintName);
  // A zero thunk ends the list, so exactly one function is expected.
  put32(b, file_of(kIat) + 4, 0);  // one import only in the IAT
  const Image img = Image::parse(b, "t.mod");
  ASSERT_EQ(img.imports().size(), 1u);
  ASSERT_EQ(img.imports()[0].funcs.size(), 1u);
  EXPECT_EQ(img.imports()[0].funcs[0].name, "malloc");
  EXPECT_EQ(img.imports()[0].funcs[0].iat_rva, kIat);
}

TEST(PeImage, Relocations) {
  const Image img = parse_good();
  EXPECT_TRUE(img.has_relocations());
  // Targets are full RVAs: a block's page plus the low 12 bits of an entry. Page 0x1000 with
  // offset 0x11 gives 0x1011, which also shows that a target need not be aligned.
  EXPECT_EQ(img.relocation_targets(), (std::vector<uint32_t>{kTextReloc, kHelloPtr}));

  Bytes b = make_image();
  // An image without the directory still parses. The lack of relocations matters only once
  // load_into is asked for a different base.
  put32(b, data_dir(5), 0);
  put32(b, data_dir(5) + 4, 0);
  const Image none = Image::parse(b, "t.mod");
  EXPECT_FALSE(none.has_relocations());
  EXPECT_TRUE(none.relocation_targets().empty());
}

// Names stay as stored, with their leading underscore; only lookup and describe deal in the
// stripped form. An RVA is the section's address plus the symbol's value, so _hello with value
// 0x200 in .rdata is at 0x2200.
TEST(PeImage, SymbolsKeepRawNamesSortedByRva) {
  const Image img = parse_good();
  struct Want {
    const char* name;
    uint32_t rva;
    bool external;
  };
  // Absolute, undefined and debug symbols are left out; ties keep table order.
  const Want want[] = {
      {"_module_main", 0x1000, true}, {".text", 0x1000, false},  {"_helper", 0x1010, false},
      {kBetaName, 0x1020, true},      {"_hello", 0x2200, false}, {"_ptr", 0x2210, true},
  };
  ASSERT_EQ(img.symbols().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(img.symbols()[i].name, want[i].name);
    EXPECT_EQ(img.symbols()[i].rva, want[i].rva);
    EXPECT_EQ(img.symbols()[i].external, want[i].external);
  }
}

// A name is found both with and without its cdecl underscore: "module_main" and "_module_main"
// give the same address. Names without one, such as ".text", match as they are. No match gives
// nullopt, never an RVA of 0.
TEST(PeImage, FindSymbol) {
  const Image img = parse_good();
  struct Case {
    const char* name;
    std::optional<uint32_t> rva;
  };
  const Case cases[] = {
      {"module_main", 0x1000},   {"_module_main", 0x1000}, {"helper", 0x1010},
      {"beta_function_long_name", 0x1020},                 {"hello", 0x2200},
      {"ptr", 0x2210},           {".text", 0x1000},
      {"__size__", std::nullopt},  // absolute
      {"undef", std::nullopt},     // undefined
      {"x.c", std::nullopt},       // aux record, not a symbol
      {"missing", std::nullopt},   {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(img.find_symbol(c.name), c.rva) << c.name;
}

// Entry 8, normally _hello, is overwritten so that a file-local _ptr at 0x2200 comes before the
// external one at 0x2210. Taking the first match in table or address order would return 0x2200, so
// the expected 0x2210 proves that linkage decides.
TEST(PeImage, FindSymbolPrefersExternalOverFileLocal) {
  Bytes b = make_image();
  // A second, file-local "_ptr" before the external one.
  put_symbol(b, 8, "_ptr", 0, 0x200, 2, 0, 3, 0);
  EXPECT_EQ(Image::parse(b, "t.mod").find_symbol("ptr"), 0x2210u);
}

// At most one underscore is removed, so "__f" becomes "_f" and not "f". A lone underscore becomes
// empty, and empty input stays empty.
TEST(PeImage, StripCdeclUnderscore) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"_f", "f"}, {"__f", "_f"}, {"f", "f"}, {"_", ""}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(quoll::pe::strip_cdecl_underscore(c.in), c.out) << c.in;
}

// An address is named by the nearest symbol at or below it in the same section, plus the distance
// in hex. For 0x1abc that is 0x1abc - 0x1020 = 0xa9c past beta_function_long_name. The search must
// not cross into an earlier section: 0x2000 gives nothing although .text has symbols below it.
TEST(PeImage, Describe) {
  const Image img = parse_good();
  struct Case {
    uint32_t rva;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {0x1000, "module_main+0x0"},  // a function wins over the section symbol at the same place
      {0x1002, "module_main+0x2"},
      {0x100f, "module_main+0xf"},
      {0x1010, "helper+0x0"},  // file-local functions name code too
      {0x1015, "helper+0x5"},
      {0x1020, "beta_function_long_name+0x0"},
      {0x1abc, "beta_function_long_name+0xa9c"},  // alignment padding of .text
      {0x2000, std::nullopt},                     // .rdata before its first symbol
      {0x2204, "hello+0x4"},
      {0x2300, "ptr+0xf0"},
      {0x3000, std::nullopt},  // .reloc has no symbols
      {0x0040, std::nullopt},  // headers
      {0x4000, std::nullopt},  // past the image
      {0xffffffff, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(img.describe(c.rva), c.want) << hex(c.rva);
}

TEST(PeImage, NoSymbolTable) {
  Bytes b = make_image();
  // Only the pointer is cleared and the count stays. The image must still parse, and lookups then
  // find nothing instead of failing.
  put32(b, kCoff + 8, 0);  // PointerToSymbolTable; the count is then ignored
  const Image img = Image::parse(b, "t.mod");
  EXPECT_TRUE(img.symbols().empty());
  EXPECT_EQ(img.find_symbol("module_main"), std::nullopt);
  EXPECT_EQ(img.describe(0x1000), std::nullopt);
}

// ---- load_into -------------------------------------------------------------

Bytes load(const Image& img, uint32_t base) {
  // The buffer is exactly SizeOfImage bytes, the least load_into accepts, and starts as zeros so
  // that gaps between sections compare as zero.
  Bytes mem(img.size_of_image(), 0);
  img.load_into(mem, base);
  return mem;
}

// At the linked base the difference is 0, so relocation must leave the bytes as they are in the
// file. The expected memory is put together by hand from raw offsets and RVAs, independently of
// the reader's own section list.
TEST(PeImageLoad, AtImageBaseCopiesHeadersAndSections) {
  const Bytes file = make_image();
  const Image img = Image::parse(file, "t.mod");
  const Bytes mem = load(img, kBase);
  Bytes want(kImageSize, 0);
  std::copy_n(file.begin(), kHeadersSize, want.begin());
  // .text and .rdata bring their whole raw data; .reloc is raw 0x200 too.
  std::copy_n(file.begin() + kTextRaw, 0x200, want.begin() + kTextRva);
  // The whole 0x400 raw bytes are expected although the virtual size of .rdata is only 0x300;
  // copying just the smaller of the two would fail the comparison.
  std::copy_n(file.begin() + kRdataRaw, 0x400, want.begin() + kRdataRva);
  std::copy_n(file.begin() + kRelocRaw, 0x200, want.begin() + kRelocRva);
  EXPECT_EQ(mem, want);
}

TEST(PeImageLoad, ElsewhereAppliesRelocations) {
  const Image img = parse_good();
  // This copy is the reference for the scan below, where bytes outside the relocated words must
  // equal it.
  const Bytes at_base = load(img, kBase);
  struct Case {
    uint32_t base;
  };
  // The bases lie above and below the linked one, so the difference added is positive in some rows
  // and negative in another. 0xfff00000 is close to the top but still leaves room for 0x4000
  // bytes, and the last row moves the image by a single page.
  const Case cases[] = {{0x10000000}, {0x00010000}, {0xfff00000}, {kBase + 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.base));
    const Bytes mem = load(img, c.base);
    // The stored word is kBase + kHello. Adding the difference c.base - kBase leaves c.base +
    // kHello, whichever way the image moved.
    EXPECT_EQ(get32(mem, kTextReloc), c.base + kHello);
    EXPECT_EQ(get32(mem, kHelloPtr), c.base + kHello);
    // Nothing but the two relocated words changes.
    for (uint32_t i = 0; i < kImageSize; ++i) {
      // Relocated words are 4 bytes long and may be unaligned, so the scan goes byte by byte and
      // skips two half-open ranges of four.
      const bool relocated = (i >= kTextReloc && i < kTextReloc + 4) || (i >= kHelloPtr && i < kHelloPtr + 4);
      if (!relocated && mem[i] != at_base[i]) {
        ADD_FAILURE() << "byte at " << hex(i) << " changed";
        // One report for each base is enough; a wrong copy would otherwise add thousands.
        break;
      }
    }
  }
}

TEST(PeImageLoad, RelocationWrapsAroundBelowImageBase) {
  Bytes b = make_image();
  put32(b, file_of(kHelloPtr), 0x00000010);  // an address below the image base
  const Bytes mem = load(Image::parse(b, "t.mod"), 0x00010000);
  // Worked out: 0x10 + 0x10000 - 0x400000 is negative, and in 32 bits it becomes 0xffc10010.
  // Unsigned wraparound is the wanted result here, not an overflow to refuse.
  EXPECT_EQ(get32(mem, kHelloPtr), 0x00000010u + 0x00010000u - kBase);  // modulo 2^32
}

// A refused load must leave memory untouched, so load_into has to make its checks before it copies
// the first byte. The two images that cannot move differ in cause, a flag in one and a missing
// directory in the other, and are expected to give different messages.
TEST(PeImageLoad, Refusals) {
  Bytes stripped_file = make_image();
  // The good value 0x2102 with bit 0 added. The relocation directory is still in the file, so this
  // row tests that the flag alone forbids a move.
  put16(stripped_file, kCoff + 18, 0x2103);  // IMAGE_FILE_RELOCS_STRIPPED
  const Image good = parse_good();
  const Image stripped = Image::parse(stripped_file, "t.mod");
  Bytes unrelocatable_file = make_image();
  put32(unrelocatable_file, data_dir(5), 0);  // no base relocation directory, flag not set
  put32(unrelocatable_file, data_dir(5) + 4, 0);
  const Image unrelocatable = Image::parse(unrelocatable_file, "t.mod");
  struct Case {
    const char* what;
    const Image* img;
    size_t memory;
    uint32_t base;
    const char* want;
  };
  // The third row is 0xffffd000 + 0x4000 = 0x100001000, just past 32 bits; a sum kept in 32 bits
  // would wrap to 0x1000 and look fine.
  const Case cases[] = {
      {"memory too small", &good, kImageSize - 1, kBase, "t.mod: load: memory of 0x3fff bytes"},
      {"no memory", &good, 0, kBase, "smaller than SizeOfImage"},
      {"past 4 GiB", &good, kImageSize, 0xffffd000, "below 4 GiB"},
      {"stripped, moved", &stripped, kImageSize, 0x10000000, "linked without relocations"},
      {"no relocation directory, moved", &unrelocatable, kImageSize, 0x10000000,
       "t.mod: load: base relocation directory: the image has none and cannot move from 0x400000 to 0x10000000"},
  };
  for (const Case& c : cases) {
    // The extra 16 bytes catch writes past the span that is passed in, and give the "no memory"
    // row something to check. The fill is nonzero so that stray zeros show as well.
    Bytes mem(c.memory + 16, 0xa5);
    try {
      c.img->load_into(std::span(mem).first(c.memory), c.base);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const PeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t v) { return v == 0xa5; })) << c.what;
  }
  // A stripped image still loads where it was linked.
  EXPECT_NO_THROW(load(stripped, kBase));
  // Without a relocation directory the image is just as loadable at its linked base, where there
  // is nothing to adjust.
  EXPECT_NO_THROW(load(unrelocatable, kBase));
}

// ---- refusals ----------------------------------------------------------------

struct Bad {
  const char* what;
  // Gets a fresh copy of the good image and may change its bytes or its length.
  std::function<void(Bytes&)> damage;
  const char* want;  // in the message, after "t.mod: "
};

// Sets the bytes from 'from' up to but not including 'to'. Both are file offsets and must lie
// inside b, as nothing checks them. In the headers a file offset equals the RVA, which the
// unterminated-string rows rely on.
void fill(Bytes& b, uint64_t from, uint64_t to, uint8_t v) { std::fill(b.begin() + from, b.begin() + to, v); }
// Turns a field's offset inside the export directory into a file offset, because the damage is
// done to the file and not to mapped memory.
uint32_t exp_field(int off) { return file_of(kExportDir) + off; }
uint32_t imp_field(int off) { return file_of(kImportDir) + off; }
// A section header is 40 bytes, so these are the headers of .rdata and .reloc, sections 1 and 2
// counted from 0.
constexpr uint32_t kSection1 = kSectTable + 40;
constexpr uint32_t kSection2 = kSectTable + 80;

// Each row has to reach the check it names, so its damage must pass all earlier checks: 97
// sections trips the count limit, 90 passes it but runs off the file, and 10 fits the file but not
// SizeOfHeaders. Many values sit just past a limit, such as relocation block 1 with size 0xe at
// offset 0xc, which ends at 0x1a in a directory of 0x18 bytes. Moving a check in the parser can
// change which message a row gets.
const Bad kBadImages[] = {
    // DOS header and PE signature
    {"empty file", [](Bytes& b) { b.clear(); }, "DOS header: the 64-byte DOS header"},
    {"truncated DOS header", [](Bytes& b) { b.resize(40); }, "DOS header"},
    {"not MZ", [](Bytes& b) { b[0] = 'X'; }, "DOS header e_magic"},
    {"e_lfanew past the end", [](Bytes& b) { put32(b, 0x3c, 0x10000); }, "e_lfanew: 0x10000"},
    {"e_lfanew near the end", [](Bytes& b) { put32(b, 0x3c, kFileSize - 10); }, "e_lfanew"},
    {"e_lfanew wraps", [](Bytes& b) { put32(b, 0x3c, 0xfffffff0); }, "e_lfanew"},
    {"e_lfanew at 0", [](Bytes& b) { put32(b, 0x3c, 0); }, "PE signature: no 'PE\\0\\0' at e_lfanew 0x0"},
    {"bad PE signature", [](Bytes& b) { b[kLfanew + 1] = 'X'; }, "PE signature"},
    // COFF header
    {"amd64 machine", [](Bytes& b) { put16(b, kCoff, 0x8664); }, "COFF header Machine: 0x8664 is not i386"},
    {"too many sections", [](Bytes& b) { put16(b, kCoff + 2, 97); }, "NumberOfSections: 97"},
    {"section table past the end", [](Bytes& b) { put16(b, kCoff + 2, 90); }, "section table"},
    {"object file", [](Bytes& b) { put16(b, kCoff + 18, 0x2100); }, "COFF header Characteristics"},
    {"optional header too small", [](Bytes& b) { put16(b, kCoff + 16, 64); }, "SizeOfOptionalHeader: 0x40"},
    {"optional header past the end", [](Bytes& b) { b.resize(0x100); }, "optional header: the optional header"},
    // Optional header
    {"PE32+", [](Bytes& b) { put16(b, kOpt, 0x20b); }, "optional header Magic: 0x20b is not PE32"},
    {"too many directories", [](Bytes& b) { put32(b, kOpt + 92, 17); }, "NumberOfRvaAndSizes: 17"},
    {"directories past the optional header", [](Bytes& b) { put16(b, kCoff + 16, 96 + 8 * 8); },
     "NumberOfRvaAndSizes: 16 directories do not fit"},
    {"section alignment not a power of two", [](Bytes& b) { put32(b, kOpt + 32, 0x1800); }, "SectionAlignment: 0x1800"},
    {"section alignment 0", [](Bytes& b) { put32(b, kOpt + 32, 0); }, "SectionAlignment: 0x0"},
    {"file alignment 0", [](Bytes& b) { put32(b, kOpt + 36, 0); }, "FileAlignment: 0x0"},
    {"file alignment above section alignment", [](Bytes& b) { put32(b, kOpt + 36, 0x2000); },
     "FileAlignment: 0x2000 is larger than SectionAlignment"},
    {"image base not on 64 KiB", [](Bytes& b) { put32(b, kOpt + 28, 0x401000); }, "ImageBase: 0x401000"},
    {"SizeOfImage 0", [](Bytes& b) { put32(b, kOpt + 56, 0); }, "SizeOfImage: is 0"},
    {"SizeOfImage huge", [](Bytes& b) { put32(b, kOpt + 56, 0x10001000); }, "SizeOfImage: 0x10001000 is more than"},
    {"SizeOfImage all ones", [](Bytes& b) { put32(b, kOpt + 56, 0xffffffff); }, "SizeOfImage"},
    {"image past 4 GiB", [](Bytes& b) {
       // This base is a multiple of 64 KiB and so passes the ImageBase check. Only the sum is bad:
       // 0xffff0000 + 0x20000 = 0x100010000.
       put32(b, kOpt + 28, 0xffff0000);
       put32(b, kOpt + 56, 0x20000);
     }, "SizeOfImage: 0x20000 at ImageBase 0xffff0000 reaches past 4 GiB"},
    {"SizeOfImage below the sections", [](Bytes& b) { put32(b, kOpt + 56, 0x3000); },
     "section 2 (.reloc) VirtualSize"},
    // TLS callbacks: the directory at 0x2300 in .rdata, its callback list
    // (a virtual address) at 0x2320.
    {"TLS callbacks", [](Bytes& b) {
       put32(b, data_dir(9), 0x2300);
       put32(b, data_dir(9) + 4, 24);
       // AddressOfCallBacks is at offset 12 of the 32-bit TLS directory and holds a virtual
       // address, hence kBase is added; the reader has to subtract the image base to find the
       // list.
       put32(b, file_of(0x2300) + 12, kBase + 0x2320);
       // A nonzero first entry is what makes the list count as having callbacks.
       put32(b, file_of(0x2320), kBase + 0x1000);
     }, "TLS directory AddressOfCallBacks: the image has TLS callbacks (the first at 0x401000)"},
    {"TLS callback list outside", [](Bytes& b) {
       put32(b, data_dir(9), 0x2300);
       put32(b, data_dir(9) + 4, 24);
       // The address lies above the image base, so it converts to a valid-looking RVA, 0x9000, but
       // that is past the 0x4000 bytes of the image.
       put32(b, file_of(0x2300) + 12, kBase + 0x9000);
     }, "TLS directory AddressOfCallBacks: the callback list at RVA 0x9000"},
    {"raw data past SizeOfImage", [](Bytes& b) { put32(b, section_header(2) + 16, 0x1200); },
     "section 2 (.reloc) SizeOfRawData: 0x1200 at RVA 0x3000 reaches past SizeOfImage 0x4000"},
    {"SizeOfHeaders below the section table", [](Bytes& b) { put32(b, kOpt + 60, 0x100); }, "SizeOfHeaders: 0x100"},
    {"SizeOfHeaders past the file", [](Bytes& b) { put32(b, kOpt + 60, 0x100000); }, "SizeOfHeaders: 0x100000"},
    {"SizeOfHeaders past the image", [](Bytes& b) {
       // SizeOfImage is lowered too, so that SizeOfHeaders can exceed it while still being smaller
       // than the file. Raising SizeOfHeaders alone far enough would end in the file-size message
       // of the row above.
       put32(b, kOpt + 56, 0x800);
       put32(b, kOpt + 60, 0x900);
     }, "SizeOfHeaders: 0x900 is larger than SizeOfImage"},
    {"section table past SizeOfHeaders", [](Bytes& b) { put16(b, kCoff + 2, 10); }, "SizeOfHeaders"},
    // Sections
    {"section not aligned", [](Bytes& b) { put32(b, kSection1 + 12, 0x2100); }, "section 1 (.rdata) VirtualAddress: 0x2100"},
    {"sections overlap", [](Bytes& b) { put32(b, kSection1 + 12, 0x1000); }, "section 1 (.rdata) VirtualAddress: 0x1000 overlaps"},
    {"section in the headers", [](Bytes& b) { put32(b, kSectTable + 12, 0); }, "section 0 (.text) VirtualAddress: 0x0"},
    {"virtual size wraps", [](Bytes& b) { put32(b, kSection1 + 8, 0xfffff000); }, "section 1 (.rdata) VirtualSize"},
    {"raw data past the end", [](Bytes& b) { put32(b, kSection2 + 20, 0x10000); }, "section 2 (.reloc) PointerToRawData"},
    {"raw size wraps", [](Bytes& b) { put32(b, kSection1 + 16, 0xffffffff); }, "section 1 (.rdata) SizeOfRawData"},
    {"long name not in the string table", [](Bytes& b) { std::memcpy(&b[kSection2], "/9999\0\0\0", 8); },
     "section 2 (/9999) Name: string table offset 0x270f"},
    {"long name not a number", [](Bytes& b) { std::memcpy(&b[kSection2], "/4x\0\0\0\0\0", 8); }, "section 2 (/4x) Name"},
    {"long name without a string table", [](Bytes& b) {
       std::memcpy(&b[kSection2], "/4\0\0\0\0\0\0", 8);
       // With no symbol table there is no string table behind it, so the offset 4, good in other
       // images, has nothing to refer to.
       put32(b, kCoff + 8, 0);
     }, "section 2 (/4) Name: refers to the string table"},
    {"entry in data", [](Bytes& b) { put32(b, kOpt + 16, 0x2000); }, "AddressOfEntryPoint: 0x2000"},
    {"entry past the image", [](Bytes& b) { put32(b, kOpt + 16, 0x9000); }, "AddressOfEntryPoint: 0x9000"},
    // Data directories
    {"directory past the image", [](Bytes& b) { put32(b, data_dir(2), 0x3f00); put32(b, data_dir(2) + 4, 0x200); },
     "resource directory: RVA range 0x3f00+0x200"},
    {"directory range wraps", [](Bytes& b) { put32(b, data_dir(3), 0xfffffff0); put32(b, data_dir(3) + 4, 0x20); },
     "exception directory"},
    {"directory with size but RVA 0", [](Bytes& b) { put32(b, data_dir(6) + 4, 0x1c); }, "debug directory: has size 0x1c but RVA 0"},
    {"certificates past the file", [](Bytes& b) { put32(b, data_dir(4), 0x10000); put32(b, data_dir(4) + 4, 8); },
     "security directory"},
    {"export directory across sections", [](Bytes& b) { put32(b, data_dir(0), 0x2fd0); }, "export directory: the directory"},
    {"export directory between sections", [](Bytes& b) { put32(b, data_dir(0), 0x0800); put32(b, data_dir(0) + 4, 0x40); },
     "export directory: the directory at RVA 0x800 is not inside the headers or any section"},
    // Exports
    {"export directory too small", [](Bytes& b) { put32(b, data_dir(0) + 4, 0x20); }, "export directory: size 0x20"},
    {"export Name 0", [](Bytes& b) { put32(b, exp_field(12), 0); }, "export directory Name: is 0"},
    {"export Name outside", [](Bytes& b) { put32(b, exp_field(12), 0x9000); }, "export directory Name: string at RVA 0x9000"},
    {"export Name unterminated", [](Bytes& b) {
       // The string is placed in the last 16 bytes of the headers. Their end at 0x200 must bound
       // the search for a NUL, even though the file goes on with the raw data of .text.
       put32(b, exp_field(12), 0x1f0);
       fill(b, 0x1f0, 0x200, 'A');
     }, "export directory Name: string at RVA 0x1f0 has no NUL"},
    {"NumberOfFunctions huge", [](Bytes& b) { put32(b, exp_field(20), 0x7fffffff); }, "NumberOfFunctions: 2147483647"},
    {"NumberOfNames huge", [](Bytes& b) { put32(b, exp_field(24), 0xffffffff); }, "NumberOfNames: 4294967295"},
    {"NumberOfFunctions past the section", [](Bytes& b) { put32(b, exp_field(20), 0x1000); }, "AddressOfFunctions"},
    {"ordinal base too high", [](Bytes& b) { put32(b, exp_field(16), 0xffff); }, "export directory Base"},
    {"AddressOfFunctions outside", [](Bytes& b) { put32(b, exp_field(28), 0x5000); }, "AddressOfFunctions: the export address table at RVA 0x5000"},
    {"AddressOfNames at the section end", [](Bytes& b) { put32(b, exp_field(32), 0x2ffc); }, "AddressOfNames: the export name table (0x8 bytes at RVA 0x2ffc)"},
    {"AddressOfNameOrdinals outside", [](Bytes& b) { put32(b, exp_field(36), 0xfffffffe); }, "AddressOfNameOrdinals"},
    {"name ordinal out of range", [](Bytes& b) { put16(b, file_of(kExportOrds), 2); }, "export directory name 0 (alpha) ordinal: index 2"},
    {"name RVA outside", [](Bytes& b) { put32(b, file_of(kExportNames), 0x9000); }, "export directory name 0: string at RVA 0x9000"},
    {"empty export name", [](Bytes& b) { put32(b, file_of(kExportNames), kNameAlpha + 5); }, "export directory name 0: is empty"},
    {"names out of order", [](Bytes& b) {
       // The two name pointers are swapped while both strings stay valid, so only the ascending
       // order is broken. The row after this one shows that equal names are refused too.
       put32(b, file_of(kExportNames), kNameBeta);
       put32(b, file_of(kExportNames) + 4, kNameAlpha);
     }, "export directory name 1 (alpha): is not after 'beta'"},
    {"duplicate names", [](Bytes& b) { put32(b, file_of(kExportNames) + 4, kNameAlpha); }, "name 1 (alpha): is not after 'alpha'"},
    {"forwarded export", [](Bytes& b) { put32(b, file_of(kExportFuncs), kExportDir + 0x10); }, "export directory function 1: RVA 0x2010 is a forwarder"},
    {"export outside the sections", [](Bytes& b) { put32(b, file_of(kExportFuncs), 0x100); }, "export directory function 1: RVA 0x100 is not inside any section"},
    {"name on an empty slot", [](Bytes& b) { put32(b, file_of(kExportFuncs) + 4, 0); }, "name 0 (alpha): refers to an empty export address table slot"},
    // Imports
    {"no null descriptor", [](Bytes& b) { put32(b, data_dir(1) + 4, 20); }, "import directory: descriptor list is not ended"},
    {"import Name 0", [](Bytes& b) { put32(b, imp_field(12), 0); }, "import descriptor 0 Name: is 0"},
    {"import Name outside", [](Bytes& b) { put32(b, imp_field(12), 0x7000); }, "import descriptor 0 Name: string at RVA 0x7000"},
    {"import Name unterminated", [](Bytes& b) {
       put32(b, imp_field(12), 0x1f8);
       fill(b, 0x1f8, 0x200, 'u');
     }, "import descriptor 0 Name: string at RVA 0x1f8 has no NUL"},
    {"FirstThunk 0", [](Bytes& b) { put32(b, imp_field(16), 0); }, "import descriptor 0 (ulib.mod) FirstThunk: is 0"},
    {"FirstThunk outside", [](Bytes& b) { put32(b, imp_field(16), 0x9000); }, "import descriptor 0 (ulib.mod) FirstThunk: import address table slot 0"},
    {"lookup table outside", [](Bytes& b) { put32(b, imp_field(0), 0x9000); }, "(ulib.mod) OriginalFirstThunk: thunk 0"},
    {"thunk list runs out of its section", [](Bytes& b) {
       // The list starts 8 bytes before the end of the headers, leaving room for two thunks. Both
       // are valid ordinal imports and neither is zero, so the reader has to look for a third at
       // 0x200 and find it outside.
       put32(b, imp_field(0), 0x1f8);
       put32(b, 0x1f8, 0x80000001);
       put32(b, 0x1fc, 0x80000002);
     }, "(ulib.mod) OriginalFirstThunk: thunk 2 at RVA 0x200 is not inside"},
    {"hint/name outside", [](Bytes& b) { put32(b, file_of(kIlt), 0x7000000); }, "(ulib.mod) thunk 0: hint/name entry at RVA 0x7000000"},
    {"import name unterminated", [](Bytes& b) {
       // The entry starts with a 2-byte hint, so the name the message reports begins at 0x1f2.
       put32(b, file_of(kIlt), 0x1f0);
       fill(b, 0x1f0, 0x200, 'm');
     }, "(ulib.mod) thunk 0 name: string at RVA 0x1f2 has no NUL"},
    {"empty import name", [](Bytes& b) { put32(b, file_of(kIlt), kHintName + 6); }, "(ulib.mod) thunk 0 name: is empty"},
    {"ordinal with junk bits", [](Bytes& b) { put32(b, file_of(kIlt) + 4, 0x80010007); }, "(ulib.mod) thunk 1: ordinal import 0x80010007"},
    // Base relocations
    {"block smaller than its header", [](Bytes& b) { put32(b, kRelocRaw + 4, 4); }, "relocation block 0 SizeOfBlock: 0x4 is smaller"},
    {"block size 0", [](Bytes& b) { put32(b, kRelocRaw + 4, 0); }, "relocation block 0 SizeOfBlock: 0x0"},
    {"odd block size", [](Bytes& b) { put32(b, kRelocRaw + 4, 11); }, "relocation block 0 SizeOfBlock: 0xb is odd"},
    {"block past the directory", [](Bytes& b) { put32(b, kRelocRaw + 16, 14); }, "relocation block 1 SizeOfBlock: 0xe at directory offset 0xc runs past"},
    {"block size huge", [](Bytes& b) { put32(b, kRelocRaw + 4, 0xfffffff0); }, "relocation block 0 SizeOfBlock: 0xfffffff0"},
    {"partial block header", [](Bytes& b) { put32(b, data_dir(5) + 4, kRelocDirSize + 4); }, "relocation block 2: header at directory offset 0x18"},
    {"unsupported type", [](Bytes& b) { put16(b, kRelocRaw + 8, 0xa011); }, "relocation block 0 (page 0x1000) entry 0: type 10 is not supported"},
    {"target outside the image", [](Bytes& b) { put32(b, kRelocRaw, 0x9000); }, "target RVA 0x9011"},
    {"target in the headers", [](Bytes& b) { put32(b, kRelocRaw, 0); }, "target RVA 0x11 is not a 32-bit word inside a section"},
    {"target across the section end", [](Bytes& b) { put16(b, kRelocRaw + 20, 0x3ffe); }, "relocation block 1 (page 0x2000) entry 0: target RVA 0x2ffe"},
    {"target page wraps", [](Bytes& b) { put32(b, kRelocRaw, 0xfffff000); put16(b, kRelocRaw + 8, 0x3fff); }, "target RVA 0xffffffff"},
    // COFF symbols and strings
    {"symbol table past the end", [](Bytes& b) { put32(b, kCoff + 8, kFileSize - 10); }, "PointerToSymbolTable: symbol table of 12 entries"},
    {"symbol count huge", [](Bytes& b) { put32(b, kCoff + 12, 0x10000000); }, "PointerToSymbolTable: symbol table of 268435456 entries"},
    {"string table missing", [](Bytes& b) { b.resize(kStrTable); }, "string table: the string table size field"},
    {"string table size past the end", [](Bytes& b) { put32(b, kStrTable, 0x1000); }, "string table: the string table (0x1000 bytes"},
    {"string table size below 4", [](Bytes& b) { put32(b, kStrTable, 2); }, "string table: size 0x2"},
    {"long symbol name outside the table", [](Bytes& b) { put32(b, symbol(5) + 4, 0x500); }, "symbol 5 name: string table offset 0x500"},
    {"long symbol name in the size field", [](Bytes& b) { put32(b, symbol(5) + 4, 2); }, "symbol 5 name: string table offset 0x2"},
    {"long symbol name unterminated", [](Bytes& b) { b.back() = 'x'; }, "symbol 5 name: string at string table offset 0x1d has no NUL"},
    {"aux records past the table", [](Bytes& b) { put8(b, symbol(11) + 17, 1); }, "symbol 11: 1 auxiliary records"},
    {"aux count huge", [](Bytes& b) { put8(b, symbol(4) + 17, 255); }, "symbol 4: 255 auxiliary records"},
    {"section number past the sections", [](Bytes& b) { put16(b, symbol(4) + 12, 4); }, "symbol 4 (_helper): section number 4"},
    {"value past the section", [](Bytes& b) { put32(b, symbol(8) + 8, 0x1001); }, "symbol 8 (_hello): value 0x1001 is past the end of section .rdata"},
};

// Failures do not stop the loop, so one run reports all rows that went wrong.
TEST(PeImageRefusal, EachDamagedFieldIsNamed) {
  for (const Bad& c : kBadImages) {
    Bytes b = make_image();
    c.damage(b);
    try {
      // A PeError is the only exception caught; another type, such as one from a standard
      // container, leaves the loop and fails the test.
      Image::parse(std::move(b), "t.mod");
      ADD_FAILURE() << c.what << ": parsed without error";
    } catch (const PeError& e) {
      const std::string msg = e.what();
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the image's name.
      EXPECT_EQ(msg.rfind("t.mod: ", 0), 0u) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.want), std::string::npos) << c.what << ":\n  got:  " << msg << "\n  want: " << c.want;
    }
  }
}

TEST(PeImageRefusal, MissingFile) {
  try {
    Image::load_file("/nonexistent/dir/x.mod");
    ADD_FAILURE() << "no error";
  } catch (const PeError& e) {
    // The whole text is compared: the path as given, the failed step, and the system's own reason.
    EXPECT_EQ(std::string(e.what()), "/nonexistent/dir/x.mod: cannot open: No such file or directory");
  }
}

TEST(PeImageRefusal, DirectoryIsNotAFile) {
  // On Linux a directory can be opened for reading, so the refusal cannot be left to the open
  // call.
  EXPECT_THROW(Image::load_file("/"), PeError);
}

// The loader has to find out the file type without a blocking open. If that is lost this test
// hangs instead of failing.
TEST(PeImageRefusal, FifoIsRefusedWithoutWaiting) {
  // Nobody writes the FIFO: opening it to read the usual way waits for ever.
  const std::string fifo =
      (std::filesystem::temp_directory_path() / ("quoll-pe-fifo-" + std::to_string(::getpid()))).string();
  // The process id in the name keeps parallel runs apart, as mkfifo fails when the path already
  // exists.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  try {
    Image::load_file(fifo);
    ADD_FAILURE() << "no error";
  } catch (const PeError& e) {
    EXPECT_EQ(std::string(e.what()), fifo + ": cannot open: not a regular file");
  }
  std::filesystem::remove(fifo);
}

// A file is read whole, whatever its size: a real image as the parser
// reads it from memory, and a file past the size bound refused before any
// of it is read (a sparse one: nothing to read anyway).
TEST(PeImageRefusal, FilesAreReadWholeUpToTheBound) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string good = (dir / ("quoll-pe-good-" + std::to_string(::getpid()))).string();
  const std::string huge = (dir / ("quoll-pe-huge-" + std::to_string(::getpid()))).string();
  const Bytes bytes = make_image();
  {
    // The stream's scope ends before load_file is called, so the bytes have been flushed and the
    // file is closed by then.
    std::ofstream out(good, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const Image img = Image::load_file(good);
  // file() must return the content unchanged, which proves that nothing was cut off or added on
  // the way from disk.
  EXPECT_EQ(std::vector<uint8_t>(img.file().begin(), img.file().end()), bytes);
  EXPECT_EQ(img.symbols().size(), Image::parse(bytes, "t.mod").symbols().size());
  {
    // Opening the stream only creates an empty file, which truncate then needs to exist in order
    // to stretch it.
    std::ofstream out(huge, std::ios::binary);
  }
  // One byte more than the bound of 2^30 (0x40000000), so the test also fixes where the limit
  // lies. The extension is a hole and takes almost no disk space.
  ASSERT_EQ(::truncate(huge.c_str(), (1ll << 30) + 1), 0);
  try {
    Image::load_file(huge);
    ADD_FAILURE() << "no error";
  } catch (const PeError& e) {
    EXPECT_EQ(std::string(e.what()), huge + ": file is larger than 0x40000000 bytes");
  }
  std::filesystem::remove(good);
  std::filesystem::remove(huge);
}

// Random damage never crashes the reader, nor makes load_into write outside
// its memory: each try either parses and loads, or is refused with a PeError.
TEST(PeImageRefusal, RandomDamage) {
  const Bytes good = make_image();
  // The fixed seed gives the same damage on each run, so the iteration number in a failure is
  // enough to find it again.
  std::mt19937 rng(20240607);
  // Fields worth hitting harder than random bytes: headers and tables.
  const uint32_t hot[] = {0x3c,          kCoff + 2,      kCoff + 8,      kCoff + 12,  kCoff + 16,   kOpt + 16,
                          kOpt + 28,     kOpt + 32,      kOpt + 36,      kOpt + 56,   kOpt + 60,    kOpt + 92,
                          data_dir(0),   data_dir(0) + 4, data_dir(1),   data_dir(1) + 4, data_dir(5), data_dir(5) + 4,
                          kSection1 + 8, kSection1 + 12, kSection1 + 16, kSection1 + 20, kSection2 + 8, kSection2 + 16,
                          exp_field(12), exp_field(16),  exp_field(20),  exp_field(24), exp_field(28), exp_field(32),
                          exp_field(36), imp_field(0),   imp_field(12),  imp_field(16), kRelocRaw,    kRelocRaw + 4,
                          kRelocRaw + 8, symbol(5) + 4,  symbol(4) + 8,  symbol(4) + 12, kStrTable};
  // Values near the limits of this image and of 32-bit arithmetic: zero, page edges, the last word
  // of the image at 0x3ffc, the sign bit, and numbers that wrap when a size is added.
  const uint32_t values[] = {0, 1, 2, 0x7f, 0x80, 0x1000, 0x1fff, 0x2000, 0x3ffc, 0x4000, 0x7fffffff,
                             0x80000000, 0xfffffff0, 0xffffffff, kFileSize};
  int parsed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b = good;
    // One to four edits, so that combinations occur which the table of single damages does not
    // cover.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
        // Some of these fields are only 16 bits wide, so the 32-bit write damages the following
        // field as well. That is welcome here.
        case 1: put32(b, hot[rng() % std::size(hot)], values[rng() % std::size(values)]); break;
        case 2: put32(b, hot[rng() % std::size(hot)], static_cast<uint32_t>(rng())); break;
      }
    }
    // About one image in sixteen is also cut short, possibly to nothing. This comes after the
    // edits because they index by b.size() and need at least one byte.
    if (rng() % 16 == 0) b.resize(rng() % b.size());
    try {
      const Image img = Image::parse(b, "fuzz.mod");
      ++parsed;
      const size_t guard = 64;
      // The reader bounds SizeOfImage when it parses, which keeps this allocation within reason
      // even for damaged headers.
      Bytes mem(img.size_of_image() + guard, 0);
      std::fill(mem.end() - guard, mem.end(), 0xa5);
      // The linked base needs no relocation and the other one usually does, so both paths of
      // load_into meet the damaged tables. A refusal from either is an accepted outcome.
      for (uint32_t base : {img.image_base(), 0x10000000u}) {
        try {
          img.load_into(std::span(mem).first(img.size_of_image()), base);
        } catch (const PeError&) {
        }
      }
      // The guard bytes lie right behind the span given to load_into, so a copy or relocation that
      // runs over the end changes their 0xa5.
      ASSERT_TRUE(std::all_of(mem.end() - guard, mem.end(), [](uint8_t v) { return v == 0xa5; }))
          << "iteration " << iter << " wrote past the image";
      // Calls describe just past each symbol, where a damaged table could give an address at the
      // edge of a section or of the image. The results are ignored; only completing without a
      // crash counts.
      for (const auto& s : img.symbols()) (void)img.describe(s.rva + 1);
      (void)img.find_symbol("module_main");
    } catch (const PeError& e) {
      // Even under random damage the message must carry the image's name, as it does in the table
      // test.
      ASSERT_EQ(std::string(e.what()).rfind("fuzz.mod: ", 0), 0u) << "iteration " << iter << ": " << e.what();
    }
  }
  // The damage must leave some images readable, or the loads above test nothing.
  EXPECT_GT(parsed, 100);
}

}  // namespace
