// Process start-up: a machine spawns hello.exe (the program, ulib.mod, its
// entry points, main_startup, main, exit) and runs it to its end, against
// the host starting and ending a native process (fork, exec of /bin/true,
// wait) as the native reference.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include "harness/guest_process.h"
#include "kernel/kernel.h"

extern char** environ;

namespace {

void BM_SpawnHelloToExit(benchmark::State& state) {
  std::ostringstream quiet;
  for (auto _ : state) {
    quoll::kernel::MachineOptions o;
    o.module_dirs = {quoll::harness::build_mod_dir()};
    o.warnings = &quiet;
    quoll::kernel::Machine m(o);
    m.console().set_capture(true);
    quoll::kernel::ExecParams params;
    params.argv = {"hello.exe"};
    m.spawn(QUOLL_HELLO_EXE, params);
    if (m.run() != 7) state.SkipWithError("hello.exe did not exit with 7");
  }
}
BENCHMARK(BM_SpawnHelloToExit)->Unit(benchmark::kMillisecond);

// The second and later processes of one machine: the images are cached.
void BM_SpawnHelloInOneMachine(benchmark::State& state) {
  std::ostringstream quiet;
  quoll::kernel::MachineOptions o;
  o.module_dirs = {quoll::harness::build_mod_dir()};
  o.warnings = &quiet;
  quoll::kernel::Machine m(o);
  m.console().set_capture(true);
  for (auto _ : state) {
    quoll::kernel::ExecParams params;
    params.argv = {"hello.exe"};
    quoll::kernel::Process& p = m.spawn(QUOLL_HELLO_EXE, params);
    m.run_until([&] { return p.exited; });
    if (p.exit_code != 7) state.SkipWithError("hello.exe did not exit with 7");
    m.console().clear_capture();
  }
}
BENCHMARK(BM_SpawnHelloInOneMachine)->Unit(benchmark::kMillisecond);

void BM_HostProcessSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int st = 0;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_HostProcessSpawn)->Unit(benchmark::kMillisecond);

}  // namespace
