// Thread start-up and fork: a machine runs many_threads (N threads started,
// each waiting, then all let go and waited for) and fork_heap (a parent
// that wrote every page of a large heap forks a child that reads some of
// it), each from spawn to exit.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "kernel/kernel.h"
#include "quiet_machine.h"

namespace {

void run_program(benchmark::State& state, const char* exe, std::vector<std::string> argv) {
  std::ostringstream quiet;
  for (auto _ : state) {
    quoll::bench::QuietMachine m(quiet);
    m.start(exe, argv);
    if (m.run() != 0) state.SkipWithError((std::string(exe) + " did not exit with 0: " + quiet.str()).c_str());
  }
}

// N threads from the first create_thread to the last waittid.
void BM_StartThreads(benchmark::State& state) {
  run_program(state, QUOLL_MANY_THREADS_EXE, {"many_threads.exe", std::to_string(state.range(0))});
}
BENCHMARK(BM_StartThreads)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Forks (second argument) of a parent holding the given MiB of heap, every
// page written (third argument 1) or none (0); the rows with 0 forks are the
// parent alone, to subtract.
void BM_ForkHeap(benchmark::State& state) {
  run_program(state, QUOLL_FORK_HEAP_EXE,
              {"fork_heap.exe", std::to_string(state.range(0)), std::to_string(state.range(1)),
               std::to_string(state.range(2))});
}
BENCHMARK(BM_ForkHeap)
    ->Args({64, 0, 1})->Args({64, 1, 1})
    ->Args({480, 0, 1})->Args({480, 1, 1})
    ->Args({480, 0, 0})->Args({480, 1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
