// The test-facing view of a Quoll process: start one with the modules
// loaded, stop it in main, call any module function with 32-bit arguments
// (exports by name, internal functions by their COFF symbol), read and write
// its memory, look at the kernel calls it made, replace the kernel's answers,
// then let main return and observe the exit.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

namespace quoll::harness {

struct Options {
  // The machine's: module folders, root, trace and warning streams, sound
  // folder, engine and limits. default_options() keeps ended processes,
  // so that tests can look at them.
  kernel::MachineOptions machine;
  std::string program;                 // default: the harness program
  std::vector<std::string> args;       // argv[1..]
  std::vector<std::string> env;
  std::ostream* echo = nullptr;        // console text also goes here
  std::string keys;                    // the key script of the keyboard calls (see console/keys.h)
};

// Paths of this build: the module folder and the harness program.
Options default_options();
std::string build_mod_dir();
std::string build_sdk_lib_dir();

struct GuestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class GuestProcess {
 public:
  // A process of the harness program with ulib.mod loaded, stopped at the
  // start of main (after main_startup's set-up).
  static GuestProcess with_ulib(Options o = default_options());
  // A process of `program` left at its entry point (nothing has run but the
  // modules' entry points).
  static GuestProcess at_entry(Options o);

  GuestProcess(GuestProcess&&) noexcept;
  GuestProcess& operator=(GuestProcess&&) noexcept;
  ~GuestProcess();

  kernel::Machine& machine() { return *machine_; }
  kernel::Process& process() { return *process_; }
  kernel::Thread& main_thread();

  // The address of an export of any loaded module, or of a COFF symbol.
  uint32_t address_of(std::string_view name) const;
  uint32_t call(std::string_view fn, std::initializer_list<uint32_t> args = {});
  uint32_t call(std::string_view fn, std::span<const uint32_t> args);
  // Calls with the given registers (all but ESP and EIP) and returns the
  // registers at the function's return.
  cpu::Regs call_with_regs(std::string_view fn, std::span<const uint32_t> args, const cpu::Regs& in);
  // nullopt when the process ended before the function returned.
  std::optional<uint32_t> try_call(uint32_t address, std::span<const uint32_t> args, cpu::Regs* regs = nullptr);

  // Lets the main thread run until it reaches `address` (before the
  // instruction there) and returns its registers there.
  cpu::Regs run_to(uint32_t address);
  // Calls `fn` with the main thread's registers whenever it reaches
  // `address`; the thread runs on.
  void on_reach(uint32_t address, std::function<void(const cpu::Regs&)> fn);

  // Scratch memory of the test (not the guest heap).
  uint32_t alloc(uint32_t size, uint8_t fill = 0);
  uint32_t str(std::string_view s);
  // Machine code placed in executable scratch memory; returns its address.
  uint32_t code(std::span<const uint8_t> bytes);
  std::string read_str(uint32_t address, size_t max = 1u << 20) const;
  std::vector<uint8_t> read(uint32_t address, size_t n) const;
  void write(uint32_t address, std::span<const uint8_t> bytes);
  void write_str(uint32_t address, std::string_view s);  // with its NUL
  uint32_t u32(uint32_t address) const;
  void set_u32(uint32_t address, uint32_t v);

  // The kernel calls made since the last clear_trace().
  const std::vector<kernel::TraceEntry>& trace() const;
  void clear_trace();
  // Kernel calls with this number since the last clear_trace().
  std::vector<kernel::TraceEntry> calls(uint32_t number) const;
  void override_call(int number, kernel::Override o);
  void clear_overrides();

  std::string console() const;
  void clear_console();

  // Lets main return `main_result` (harness program) or runs the program to
  // its end; returns the exit code of the process.
  int32_t finish(int32_t main_result = 0);
  bool exited() const;
  int32_t exit_code() const;

 private:
  GuestProcess() = default;
  static GuestProcess start(Options o);
  std::optional<cpu::Regs> reach(uint32_t address);

  // Memory the harness hands out, mapped a piece at a time as tests ask
  // for it, up to `limit` in all. A piece holds whole allocations; a later
  // piece need not follow the one before.
  struct Pool {
    const char* what;
    uint32_t perms, piece, limit;
    uint32_t base = 0, used = 0, size = 0, mapped = 0;
  };
  uint32_t take(Pool& pool, uint32_t size);

  std::unique_ptr<kernel::Machine> machine_;
  kernel::Process* process_ = nullptr;
  uint32_t main_tid_ = 0;
  Pool scratch_{"harness scratch", cpu::kRWX, 256u << 10, 4u << 20};
  // Code the harness places runs from pages the guest cannot write: code
  // in writable pages is charged to the engine's translation memory each
  // time it runs, which a comparator called a million times would pay.
  Pool code_{"harness code", cpu::kRead | cpu::kExec, 64u << 10, 1u << 20};
  bool at_main_ = false;
};

}  // namespace quoll::harness
