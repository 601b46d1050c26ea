// Checks and message helpers shared by the guest tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pe/pe_image.h"

namespace quoll::testing {

// The module image rules: PE32 i386 DLL at image base 0x400000 with base
// relocations, file and section alignment 4096, the export directory named
// after the module, COFF symbols kept, entered at module_main.
inline void expect_module_image_rules(const pe::Image& img, const std::string& name) {
  EXPECT_EQ(img.machine(), 0x14c) << name << ": i386";
  EXPECT_TRUE(img.is_dll()) << name;
  EXPECT_EQ(img.image_base(), 0x400000u) << name;
  EXPECT_TRUE(img.has_relocations()) << name;
  EXPECT_EQ(img.file_alignment(), 4096u) << name;
  EXPECT_EQ(img.section_alignment(), 4096u) << name;
  EXPECT_EQ(img.export_name(), name);
  ASSERT_TRUE(img.find_symbol("module_main").has_value()) << name << ": COFF symbols kept";
  EXPECT_EQ(img.entry_rva(), *img.find_symbol("module_main")) << name << ": entry point is module_main";
}

// A string for failure messages: printable bytes as they are, others as \xNN.
inline std::string show(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      r += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      r += b;
    }
  }
  return '"' + r + '"';
}

}  // namespace quoll::testing
