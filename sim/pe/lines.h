// Source lines of code addresses, for fault reports: an image built with
// debug information (quoll-cc -g keeps the compiler's DWARF sections in the
// PE file) is asked with the mingw binutils' own addr2line, which reads that
// DWARF; nothing here decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe/pe_image.h"

namespace quoll::pe {

// The addr2line of the mingw toolchain that built the images.
inline constexpr const char* kAddr2line = "i686-w64-mingw32-addr2line";
// How long one look-up may take before the tool is stopped (a hostile
// image's DWARF must not hold up the kernel), and how much it may print.
inline constexpr int kLineLookupTimeoutMs = 2000;
inline constexpr size_t kLineLookupMaxOutput = 64 * 1024;

// Whether the image carries the DWARF line tables addr2line reads.
bool has_line_info(const Image& img);

struct LineLookup {
  // One entry for each RVA asked: "file.c:12", or nullopt where the
  // tables say nothing of that address.
  std::vector<std::optional<std::string>> lines;
  // Why there are no lines at all ("" when the tool answered): the tool
  // missing, failing or too slow.
  std::string problem;
};

// The source lines of `rvas` (addresses relative to the image's start).
// The image's own bytes are handed to the tool (the program may come from
// the sandbox, not a host path). The tool runs without a shell, with only
// the image and a pipe open, bounded in time, output, CPU time and memory,
// and may write no file: an image a guest wrote is input it was never
// hardened against.
LineLookup source_lines(const Image& img, std::span<const uint32_t> rvas);

}  // namespace quoll::pe
