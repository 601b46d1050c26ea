// The machine the whole-program benchmarks run their programs in: the build
// tree's modules, the kernel's warnings kept in a stream the bench owns
// (shown when a run goes wrong), the console's text kept rather than
// printed.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness/guest_process.h"
#include "kernel/kernel.h"

namespace quoll::bench {

inline kernel::MachineOptions quiet_options(std::ostream& warnings) {
  kernel::MachineOptions o;
  o.module_dirs = {harness::build_mod_dir()};
  o.warnings = &warnings;
  return o;
}

class QuietMachine : public kernel::Machine {
 public:
  explicit QuietMachine(std::ostream& warnings) : kernel::Machine(quiet_options(warnings)) {
    console().set_capture(true);
  }
  // Spawns the program `exe` with the arguments `argv` (argv[0] first).
  kernel::Process& start(const std::string& exe, std::vector<std::string> argv) {
    kernel::ExecParams params;
    params.argv = std::move(argv);
    return spawn(exe, std::move(params));
  }
};

}  // namespace quoll::bench
