// A small, complete PE32 DLL built byte by byte, with every structure at a
// known place so that tests can damage one field at a time.
//
// File alignment 0x200, section alignment 0x1000, image base 0x400000.
//
//   file   rva     what
//   0x000  0x0000  DOS header, e_lfanew = 0x40
//   0x040          "PE\0\0", COFF header (0x44), optional header (0x58),
//                  section table (0x138, 3 entries); SizeOfHeaders 0x200
//   0x200  0x1000  .text   (code): module_main 0x1000, helper 0x1010 (loads
//                  the absolute address of `hello`: relocated word at
//                  0x1011), beta_function_long_name 0x1020
//   0x400  0x2000  .rdata  (read/write data): export directory 0x2000,
//                  import directory 0x2100, "hello" 0x2200, pointer to
//                  "hello" 0x2210 (relocated)
//   0x800  0x3000  .reloc  two blocks (pages 0x1000 and 0x2000)
//   0xa00          COFF symbol table (12 entries), then the string table
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_test {

inline constexpr uint32_t kBase = 0x400000;
inline constexpr uint32_t kLfanew = 0x40;
inline constexpr uint32_t kCoff = kLfanew + 4;
inline constexpr uint32_t kOpt = kCoff + 20;
inline constexpr uint32_t kSectTable = kOpt + 224;
inline constexpr uint32_t kHeadersSize = 0x200;
inline constexpr uint32_t kImageSize = 0x4000;
inline uint32_t section_header(int i) { return kSectTable + 40 * i; }
inline uint32_t data_dir(int i) { return kOpt + 96 + 8 * i; }

inline constexpr uint32_t kTextRva = 0x1000, kTextRaw = 0x200;
inline constexpr uint32_t kRdataRva = 0x2000, kRdataRaw = 0x400;
inline constexpr uint32_t kRelocRva = 0x3000, kRelocRaw = 0x800;

// Export directory and its tables (RVAs).
inline constexpr uint32_t kExportDir = 0x2000, kExportDirSize = 0x60;
inline constexpr uint32_t kExportFuncs = 0x2028, kExportNames = 0x2030, kExportOrds = 0x2038;
inline constexpr uint32_t kNameAlpha = 0x2040, kNameBeta = 0x2048, kNameModule = 0x2050;
// Import directory: one descriptor for "ulib.mod" and the null one.
inline constexpr uint32_t kImportDir = 0x2100, kImportDirSize = 40;
inline constexpr uint32_t kIlt = 0x2140, kIat = 0x2160, kImportModuleName = 0x2180, kHintName = 0x2190;
inline constexpr uint32_t kHello = 0x2200, kHelloPtr = 0x2210;
inline constexpr uint32_t kRelocDirSize = 24;
inline constexpr uint32_t kTextReloc = 0x1011;

inline constexpr uint32_t kSymTable = 0xa00;
inline constexpr uint32_t kNumSymbols = 12;
inline constexpr uint32_t kStrTable = kSymTable + 18 * kNumSymbols;
inline uint32_t symbol(int i) { return kSymTable + 18 * i; }
// String table: ".reloc.long" at offset 4, "_module_main", then the long
// name of beta_function_long_name, whose NUL is the table's last byte.
inline constexpr uint32_t kStrRelocLong = 4;
inline constexpr uint32_t kStrModuleMain = kStrRelocLong + 12;
inline constexpr uint32_t kStrBeta = kStrModuleMain + 13;
inline constexpr char kBetaName[] = "_beta_function_long_name";
inline constexpr uint32_t kStrTableSize = kStrBeta + sizeof kBetaName;
inline constexpr uint32_t kFileSize = kStrTable + kStrTableSize;

inline void put8(std::vector<uint8_t>& b, uint64_t off, uint8_t v) { b.at(off) = v; }
inline void put16(std::vector<uint8_t>& b, uint64_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v);
  b.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, uint64_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
inline uint32_t get32(const std::vector<uint8_t>& b, uint64_t off) {
  return b.at(off) | b.at(off + 1) << 8 | b.at(off + 2) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}
inline void put_bytes(std::vector<uint8_t>& b, uint64_t off, const void* p, size_t n) {
  for (size_t i = 0; i < n; ++i) b.at(off + i) = static_cast<const uint8_t*>(p)[i];
}
inline void put_str(std::vector<uint8_t>& b, uint64_t off, const char* s) { put_bytes(b, off, s, std::strlen(s) + 1); }

// File offset of an RVA in .text or .rdata.
inline uint32_t file_of(uint32_t rva) {
  if (rva >= kRelocRva) return rva - kRelocRva + kRelocRaw;
  if (rva >= kRdataRva) return rva - kRdataRva + kRdataRaw;
  if (rva >= kTextRva) return rva - kTextRva + kTextRaw;
  return rva;
}

inline void put_section(std::vector<uint8_t>& b, int i, const char* name, uint32_t vsize, uint32_t rva,
                        uint32_t raw_size, uint32_t raw_off, uint32_t chars) {
  const uint32_t h = section_header(i);
  put_bytes(b, h, name, std::strlen(name));
  put32(b, h + 8, vsize);
  put32(b, h + 12, rva);
  put32(b, h + 16, raw_size);
  put32(b, h + 20, raw_off);
  put32(b, h + 36, chars);
}

// One 18-byte symbol record; a name longer than 8 goes through `str_off`.
inline void put_symbol(std::vector<uint8_t>& b, int i, const char* name, uint32_t str_off, uint32_t value,
                       int16_t section, uint16_t type, uint8_t cls, uint8_t aux) {
  const uint32_t s = symbol(i);
  if (str_off != 0) {
    put32(b, s, 0);
    put32(b, s + 4, str_off);
  } else {
    put_bytes(b, s, name, std::strlen(name));
  }
  put32(b, s + 8, value);
  put16(b, s + 12, static_cast<uint16_t>(section));
  put16(b, s + 14, type);
  put8(b, s + 16, cls);
  put8(b, s + 17, aux);
}

inline std::vector<uint8_t> make_image() {
  std::vector<uint8_t> b(kFileSize, 0);
  // DOS header and PE signature.
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, kLfanew);
  put_bytes(b, kLfanew, "PE\0\0", 4);
  // COFF header.
  put16(b, kCoff, 0x14c);
  put16(b, kCoff + 2, 3);
  put32(b, kCoff + 8, kSymTable);
  put32(b, kCoff + 12, kNumSymbols);
  put16(b, kCoff + 16, 224);
  put16(b, kCoff + 18, 0x2102);  // executable, 32-bit, DLL
  // Optional header.
  put16(b, kOpt, 0x10b);
  put32(b, kOpt + 16, kTextRva);  // entry: module_main
  put32(b, kOpt + 28, kBase);
  put32(b, kOpt + 32, 0x1000);
  put32(b, kOpt + 36, 0x200);
  put32(b, kOpt + 56, kImageSize);
  put32(b, kOpt + 60, kHeadersSize);
  put32(b, kOpt + 92, 16);
  put32(b, data_dir(0), kExportDir);
  put32(b, data_dir(0) + 4, kExportDirSize);
  put32(b, data_dir(1), kImportDir);
  put32(b, data_dir(1) + 4, kImportDirSize);
  put32(b, data_dir(5), kRelocRva);
  put32(b, data_dir(5) + 4, kRelocDirSize);
  // Sections.
  put_section(b, 0, ".text", 0x40, kTextRva, 0x200, kTextRaw, 0x60000020);
  put_section(b, 1, ".rdata", 0x300, kRdataRva, 0x400, kRdataRaw, 0xc0000040);
  put_section(b, 2, ".reloc", kRelocDirSize, kRelocRva, 0x200, kRelocRaw, 0x42000040);

  // .text
  const uint8_t module_main[] = {0x31, 0xc0, 0xc3};  // xor eax,eax; ret
  put_bytes(b, file_of(0x1000), module_main, sizeof module_main);
  const uint8_t helper[] = {0xa1, 0, 0, 0, 0, 0xc3};  // mov eax,[hello]; ret
  put_bytes(b, file_of(0x1010), helper, sizeof helper);
  put32(b, file_of(kTextReloc), kBase + kHello);
  put8(b, file_of(0x1020), 0xc3);

  // Export directory: "beta" is function 0 (ordinal 1), "alpha" function 1.
  const uint32_t e = file_of(kExportDir);
  put32(b, e + 12, kNameModule);
  put32(b, e + 16, 1);  // Base
  put32(b, e + 20, 2);  // NumberOfFunctions
  put32(b, e + 24, 2);  // NumberOfNames
  put32(b, e + 28, kExportFuncs);
  put32(b, e + 32, kExportNames);
  put32(b, e + 36, kExportOrds);
  put32(b, file_of(kExportFuncs), 0x1020);
  put32(b, file_of(kExportFuncs) + 4, 0x1000);
  put32(b, file_of(kExportNames), kNameAlpha);
  put32(b, file_of(kExportNames) + 4, kNameBeta);
  put16(b, file_of(kExportOrds), 1);
  put16(b, file_of(kExportOrds) + 2, 0);
  put_str(b, file_of(kNameAlpha), "alpha");
  put_str(b, file_of(kNameBeta), "beta");
  put_str(b, file_of(kNameModule), "x.mod");

  // Import directory: malloc by name (hint 5), ordinal 7.
  const uint32_t d = file_of(kImportDir);
  put32(b, d, kIlt);
  put32(b, d + 12, kImportModuleName);
  put32(b, d + 16, kIat);
  for (uint32_t t : {kIlt, kIat}) {
    put32(b, file_of(t), kHintName);
    put32(b, file_of(t) + 4, 0x80000007);
  }
  put_str(b, file_of(kImportModuleName), "ulib.mod");
  put16(b, file_of(kHintName), 5);
  put_str(b, file_of(kHintName) + 2, "malloc");

  put_str(b, file_of(kHello), "hello");
  put32(b, file_of(kHelloPtr), kBase + kHello);

  // Base relocations.
  const uint32_t r = kRelocRaw;
  put32(b, r, 0x1000);
  put32(b, r + 4, 12);
  put16(b, r + 8, 0x3000 | (kTextReloc & 0xfff));
  put32(b, r + 12, 0x2000);
  put32(b, r + 16, 12);
  put16(b, r + 20, 0x3000 | (kHelloPtr & 0xfff));

  // COFF symbols: name, string offset, value, section, type, class, aux.
  put_symbol(b, 0, ".file", 0, 0, -2, 0, 103, 1);
  put_bytes(b, symbol(1), "x.c", 3);
  put_symbol(b, 2, "", kStrModuleMain, 0, 1, 0x20, 2, 1);
  put_symbol(b, 4, "_helper", 0, 0x10, 1, 0x20, 3, 0);
  put_symbol(b, 5, "", kStrBeta, 0x20, 1, 0x20, 2, 0);
  put_symbol(b, 6, ".text", 0, 0, 1, 0, 3, 1);
  put_symbol(b, 8, "_hello", 0, 0x200, 2, 0, 3, 0);
  put_symbol(b, 9, "_ptr", 0, 0x210, 2, 0, 2, 0);
  put_symbol(b, 10, "__size__", 0, 0x1234, -1, 0, 2, 0);
  put_symbol(b, 11, "_undef", 0, 0, 0, 0, 2, 0);
  put32(b, kStrTable, kStrTableSize);
  put_str(b, kStrTable + kStrRelocLong, ".reloc.long");
  put_str(b, kStrTable + kStrModuleMain, "_module_main");
  put_str(b, kStrTable + kStrBeta, kBetaName);
  return b;
}

}  // namespace pe_test
