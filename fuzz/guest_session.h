// One stand-in process for a whole fuzz run: started once, then every input
// is one or a few calls into it. Buffers come from the harness's scratch
// memory once, at the start, so that no input uses up memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/guest_process.h"

namespace quoll::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::abort();
}

// Printable form of guest text for a report.
inline std::string show(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      r += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      r += b;
    }
  }
  return r + '"';
}

struct Session {
  std::unique_ptr<harness::GuestProcess> p;
  std::ostringstream warnings;

  explicit Session(const std::string& program = "", const std::string& root = ".") {
    harness::Options o = harness::default_options();
    if (!program.empty()) o.program = harness::build_sdk_lib_dir() + "/" + program;
    o.machine.root = root;
    o.machine.warnings = &warnings;
    p = std::make_unique<harness::GuestProcess>(harness::GuestProcess::with_ulib(o));
    p->machine().dispatcher().set_recording(false);
  }

  // Calls `fn`; the process ending (a fault, an exit) is a finding.
  uint32_t call(const char* fn, std::initializer_list<uint32_t> args, const std::string& input) {
    auto r = p->try_call(p->address_of(fn), std::span<const uint32_t>(args.begin(), args.size()));
    if (!r) finding(std::string(fn) + "() ended the process on " + input + ": " + p->process().fault_report);
    if (!warnings.str().empty()) finding(std::string(fn) + "() made the kernel warn on " + input + ": " + warnings.str());
    return *r;
  }
};

}  // namespace quoll::fuzz
