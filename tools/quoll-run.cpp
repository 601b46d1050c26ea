// quoll-run: runs a Quoll program on the stand-in kernel.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "debug/gdb_stub.h"
#include "kernel/kernel.h"
#include "run_options.h"
#include "util/text.h"

namespace {

// Blocks up to this size come from the heap, and freed heap up to twice
// it stays there (see main).
constexpr int kHeapBlocks = 4 << 20;

// The machine that SIGINT interrupts; set while it runs.
std::atomic<quoll::kernel::Machine*> g_machine{nullptr};

void on_interrupt(int) {
  if (auto* m = g_machine.load()) m->interrupt();
}

std::filesystem::path self_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : p.parent_path();
}

// The modules beside this quoll-run: <prefix>/lib/quoll/mod in an installed
// kit, mod/ next to bin/ in the build tree.
std::string default_mod_dir() {
  std::filesystem::path bin = self_dir();
  std::filesystem::path installed = bin / ".." / QUOLL_INSTALL_KITDIR / "mod";
  std::error_code ec;
  if (std::filesystem::is_directory(installed, ec)) return installed.lexically_normal().string();
  return (bin / ".." / "mod").lexically_normal().string();
}

int usage_error(const std::string& msg) {
  std::cerr << "quoll-run: " << quoll::printable(msg) << "\n" << "Try 'quoll-run --help'.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Unicorn rebuilds its memory map at every mapping a process makes,
  // freeing the old one as it makes the new: with the C library's starting
  // thresholds the heap's top went back to the host and was asked for
  // again each time. The thresholds are set where the library's own
  // adjustment would take them after freeing a block of that size (which a
  // short run never does): the guests' memory is not on the heap. A
  // refusal leaves the library's own thresholds, which work as before.
  (void)mallopt(M_MMAP_THRESHOLD, kHeapBlocks);
  (void)mallopt(M_TRIM_THRESHOLD, 2 * kHeapBlocks);
  quoll::run::Parsed parsed = quoll::run::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) return usage_error(parsed.error);
  quoll::run::RunOptions& ro = parsed.options;
  if (ro.help) {
    std::cout << quoll::run::usage();
    return 0;
  }
  if (ro.version) {
    std::cout << "quoll-run (Quoll program kit) " << QUOLL_VERSION << "\n";
    return 0;
  }
  quoll::kernel::ExecParams params;
  params.argv.push_back(std::filesystem::path(ro.program).filename().string());
  params.argv.insert(params.argv.end(), ro.args.begin(), ro.args.end());
  params.envp = ro.env;

  quoll::kernel::MachineOptions opts = ro.machine;
  if (ro.mod_dirs.empty()) ro.mod_dirs.push_back(default_mod_dir());
  opts.module_dirs = ro.mod_dirs;
  if (ro.trace) opts.trace = &std::cerr;
  opts.host_interrupts = true;
  opts.keep_last_at_end = true;
  // As a filter, standard output carries the program's data alone, unless
  // it is a terminal (a program's raw bytes never reach one).
  bool data_apart = ro.filter && !isatty(STDOUT_FILENO);
  int console_fd = data_apart ? STDERR_FILENO : STDOUT_FILENO;
  opts.clock = ro.clock.value_or(quoll::run::default_clock(isatty(console_fd)));
  try {
    quoll::kernel::Machine m(opts);
    if (ro.verbose) {
      std::string_view engine = m.engine().name();
      std::cerr << "quoll-run: CPU engine: " << engine;
      if (opts.engine.name == "auto" && engine != "native")
        std::cerr << " (auto fell back to it: the native engine cannot run here: "
                  << quoll::printable(quoll::cpu::native_engine_unavailable()) << ")";
      std::cerr << "\n";
    }
    // Ctrl-C (SIGINT) goes to the machine: see the end of usage().
    g_machine.store(&m);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    struct Unhook {
      ~Unhook() {
        signal(SIGINT, SIG_DFL);
        g_machine.store(nullptr);
      }
    } unhook;
    m.console().set_output(data_apart ? &std::cerr : &std::cout);
    if (data_apart) m.console().set_data_output(&std::cout);
    if (std::string why = m.console().connect_host(ro.keys_file, console_fd); !why.empty()) {
      std::cerr << "quoll-run: " << quoll::printable(why) << "\n";
      return 2;
    }
    quoll::kernel::Process& first = m.spawn(ro.program, params);
    std::unique_ptr<quoll::debug::GdbStub> stub;
    if (ro.gdb_port >= 0 || ro.gdb_on_fault) {
      quoll::debug::StubOptions so;
      so.port = static_cast<uint16_t>(ro.gdb_port < 0 ? 0 : ro.gdb_port);
      so.on_fault = ro.gdb_on_fault;
      so.program = ro.program;
      so.announce = &std::cerr;
      stub = std::make_unique<quoll::debug::GdbStub>(m, so);
      stub->start(*first.threads.front());
    }
    int32_t code = m.run();
    if (stub) stub->finished(code);
    std::cout.flush();
    // The machine still goes (the console, files and sandbox closed as
    // always); only the engines' own memory is left to the exit.
    quoll::cpu::leave_engine_memory_to_exit();
    return code & 0xFF;
  } catch (const std::exception& e) {
    std::cout.flush();
    // The reason may hold names from images and files a guest made.
    std::cerr << "quoll-run: " << quoll::printable(e.what()) << "\n";
    return 127;
  }
}
