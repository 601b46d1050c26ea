// quoll-run: runs a Quoll program on the stand-in kernel.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/ports.h"

namespace {

// The machine that SIGINT interrupts; set while it runs.
std::atomic<quoll::kernel::Machine*> g_machine{nullptr};

void on_interrupt(int) {
  if (auto* m = g_machine.load()) m->interrupt();
}

const char kUsage[] =
    "usage: quoll-run [OPTION]... [--] PROGRAM [ARG]...\n"
    "Runs the Quoll program PROGRAM (a PE32 i386 image built with quoll-cc) on the\n"
    "stand-in kernel. The exit status is the program's exit code (its low 8 bits).\n"
    "\n"
    "options:\n"
    "  --mod-dir DIR      where modules such as ulib.mod are found (may be repeated;\n"
    "                     default: the mod folder of this build)\n"
    "  --root DIR         the host directory that programs see as \"/\" (default: the\n"
    "                     current directory); no name leads outside it\n"
    "  --ports LIST       open I/O ports to the program: comma-separated ports or\n"
    "                     ranges, decimal or 0x hex (\"0x60,0x3f8-0x3ff,0xe9\"); an\n"
    "                     opened port reads back the last value written to it, and\n"
    "                     bytes written to 0xe9 go to standard error; any other\n"
    "                     port access ends the program with a fault report\n"
    "  --sound-dir DIR    sound devices write what programs play to WAV files in DIR\n"
    "                     (which must exist; default: nothing is kept)\n"
    "  --env NAME=VALUE   put NAME=VALUE in the program's environment vector (may be\n"
    "                     repeated; the host's own environment is not passed in)\n"
    "  --keys FILE        take the keyboard's keys from FILE, a key script: its\n"
    "                     characters are typed one key each, a line break is Enter,\n"
    "                     {Name} a named key (Enter, Esc, Tab, Backspace, Home, End,\n"
    "                     Left, Right, Up, Down, Delete, PageUp, PageDown), {0xA2} a\n"
    "                     raw code, {{ a brace; without it keys come from the\n"
    "                     terminal, if standard input is one; otherwise standard\n"
    "                     input is what programs read from descriptor 0\n"
    "  --trace            write every kernel call to standard error as\n"
    "                     pid:tid eip name(args) -> result\n"
    "  -h, --help         show this text\n"
    "\n"
    "Ctrl-C raises signal 2 in the program (see quoll/signal.h); a second Ctrl-C,\n"
    "or one the program cannot take, ends it with status 130.\n";

std::filesystem::path self_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : p.parent_path();
}

int usage_error(const std::string& msg) {
  std::cerr << "quoll-run: " << msg << "\n" << "Try 'quoll-run --help'.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quoll::kernel::MachineOptions opts;
  std::vector<std::string> env;
  std::vector<std::string> mod_dirs;
  bool trace = false;
  std::string keys_file;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--") { ++i; break; }
    if (a == "-h" || a == "--help") { std::cout << kUsage; return 0; }
    if (a == "--trace") { trace = true; continue; }
    if (a == "--mod-dir") {
      const char* v = value("--mod-dir");
      if (!v) return usage_error("--mod-dir needs a directory");
      mod_dirs.push_back(v);
      continue;
    }
    if (a == "--keys") {
      const char* v = value("--keys");
      if (!v) return usage_error("--keys needs a file");
      keys_file = v;
      continue;
    }
    if (a == "--root") {
      const char* v = value("--root");
      if (!v) return usage_error("--root needs a directory");
      opts.root = v;
      continue;
    }
    if (a == "--sound-dir") {
      const char* v = value("--sound-dir");
      if (!v) return usage_error("--sound-dir needs a directory");
      opts.sound_dir = v;
      continue;
    }
    if (a == "--ports") {
      const char* v = value("--ports");
      if (!v) return usage_error("--ports needs a list of ports");
      try {
        opts.ports = std::make_shared<quoll::kernel::PortSet>(quoll::kernel::PortSet::parse(v));
      } catch (const std::exception& e) {
        return usage_error(e.what());
      }
      continue;
    }
    if (a == "--env") {
      const char* v = value("--env");
      if (!v || !std::strchr(v, '=')) return usage_error("--env needs NAME=VALUE");
      env.push_back(v);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return usage_error("unknown option " + a);
    break;
  }
  if (i >= argc) return usage_error("no program given");
  std::string program = argv[i];
  quoll::kernel::ExecParams params;
  params.argv.push_back(std::filesystem::path(program).filename().string());
  for (int k = i + 1; k < argc; ++k) params.argv.push_back(argv[k]);
  params.envp = env;

  if (mod_dirs.empty()) mod_dirs.push_back((self_dir() / ".." / "mod").lexically_normal().string());
  opts.module_dirs = mod_dirs;
  if (trace) opts.trace = &std::cerr;
  opts.host_interrupts = true;
  try {
    quoll::kernel::Machine m(opts);
    // Ctrl-C raises signal 2 in the program; a second one ends it (130).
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
    m.console().set_output(&std::cout);
    if (std::string why = m.console().connect_host(keys_file); !why.empty()) {
      std::cerr << "quoll-run: " << why << "\n";
      return 2;
    }
    m.spawn(program, params);
    int32_t code = m.run();
    std::cout.flush();
    return code & 0xFF;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "quoll-run: " << e.what() << "\n";
    return 127;
  }
}
