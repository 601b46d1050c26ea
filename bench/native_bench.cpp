// Host-native references for the report: memset and memcpy of 4 KiB per
// byte, and a host system call's round trip, beside the guest's figures.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlock = 4096;

void per_byte(benchmark::State& state) {
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(kBlock) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_HostMemset4K(benchmark::State& state) {
  std::vector<unsigned char> b(kBlock + 16);
  for (auto _ : state) {
    std::memset(b.data() + state.range(0), 0x5A, kBlock);
    benchmark::ClobberMemory();
  }
  per_byte(state);
}
BENCHMARK(BM_HostMemset4K)->Arg(0)->Arg(1);

void BM_HostMemcpy4K(benchmark::State& state) {
  std::vector<unsigned char> a(kBlock + 16, 1), b(kBlock + 16);
  for (auto _ : state) {
    std::memcpy(b.data() + state.range(0), a.data(), kBlock);
    benchmark::ClobberMemory();
  }
  per_byte(state);
}
BENCHMARK(BM_HostMemcpy4K)->Arg(0)->Arg(1);

void BM_HostSyscallRoundTrip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
  state.counters["ns_per_call"] = benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostSyscallRoundTrip);

}  // namespace
