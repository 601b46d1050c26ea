// quoll-run's command line: one table of options, each with its names,
// whether it takes a value, its help text and what it does with the value,
// so that every option is parsed, checked and refused the same way and the
// --help text is made from the same table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

namespace quoll::run {

struct RunOptions {
  kernel::MachineOptions machine;      // root, ports, sound directory
  std::vector<std::string> mod_dirs;   // --mod-dir, in the order given
  std::vector<std::string> env;        // --env
  std::string keys_file;               // --keys
  // --clock; unset: real when the console is drawn on a terminal (see
  // default_clock), virtual otherwise.
  std::optional<kernel::ClockMode> clock;
  bool trace = false;                  // --trace
  bool verbose = false;                // --verbose
  bool filter = false;                 // --filter
  int gdb_port = -1;                   // --gdb PORT; -1: no debugger
  bool gdb_on_fault = false;           // --gdb-on-fault
  bool help = false;                   // -h, --help: show usage() and run nothing
  bool version = false;                // --version: show the version and run nothing
  std::string program;
  std::vector<std::string> args;       // the program's arguments after its name
};

// The outcome of parsing: the options, or the one line that says what is
// wrong with the command line (quoll-run then ends with status 2).
struct Parsed {
  RunOptions options;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Parses the arguments after quoll-run's own name.
Parsed parse(const std::vector<std::string>& args);

// The --help text.
std::string usage();

// The clock of a run without --clock: real when the console's text goes to
// a terminal (a person watches it), virtual otherwise (a pipe, a file, a
// test), where runs repeat exactly and delays cost nothing.
kernel::ClockMode default_clock(bool console_on_terminal);

}  // namespace quoll::run
