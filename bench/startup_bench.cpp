// Process start-up: a machine spawns hello.exe (the program, ulib.mod, its
// entry points, main_startup, main, exit) and runs it to its end, against
// the host starting and ending a native process (fork, exec of /bin/true,
// wait) as the native reference. And the whole of it as a user sees it:
// quoll-run hello.exe as a process of its own, against a host hello.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness/guest_process.h"
#include "kernel/kernel.h"
#include "quiet_machine.h"

extern char** environ;

namespace {

void BM_SpawnHelloToExit(benchmark::State& state) {
  std::ostringstream quiet;
  for (auto _ : state) {
    quoll::bench::QuietMachine m(quiet);
    m.start(QUOLL_HELLO_EXE, {"hello.exe"});
    if (m.run() != 7) state.SkipWithError("hello.exe did not exit with 7");
  }
}
BENCHMARK(BM_SpawnHelloToExit)->Unit(benchmark::kMillisecond);

// The second and later processes of one machine: the images are cached.
void BM_SpawnHelloInOneMachine(benchmark::State& state) {
  std::ostringstream quiet;
  quoll::bench::QuietMachine m(quiet);
  for (auto _ : state) {
    quoll::kernel::Process& p = m.start(QUOLL_HELLO_EXE, {"hello.exe"});
    m.run_until([&] { return p.exited; });
    if (p.exit_code != 7) state.SkipWithError("hello.exe did not exit with 7");
    m.console().clear_capture();
  }
}
BENCHMARK(BM_SpawnHelloInOneMachine)->Unit(benchmark::kMillisecond);

// Starts `argv` with its output thrown away and waits for its exit status.
int run_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// The whole process: exec of quoll-run, its loading, the machine, the
// program to its exit, the process's end.
void BM_QuollRunHelloProcess(benchmark::State& state) {
  for (auto _ : state)
    if (run_process({QUOLL_RUN_EXE, "--mod-dir", QUOLL_MOD_DIR, QUOLL_HELLO_EXE}) != 7)
      state.SkipWithError("quoll-run hello.exe did not exit with 7");
}
BENCHMARK(BM_QuollRunHelloProcess)->Unit(benchmark::kMillisecond);

void BM_HostHelloProcess(benchmark::State& state) {
  for (auto _ : state)
    if (run_process({QUOLL_HOST_HELLO_EXE}) != 7) state.SkipWithError("host hello did not exit with 7");
}
BENCHMARK(BM_HostHelloProcess)->Unit(benchmark::kMillisecond);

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
