// Platform figures: kernel-call round trips through both gates, a guest
// function call from the harness, and guest compute speed against the host.
#include <benchmark/benchmark.h>

#include <cstring>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;

namespace {

void put32(std::vector<uint8_t>& c, size_t at, uint32_t v) { std::memcpy(&c[at], &v, 4); }

// A loop of `calls` kernel calls, counted down in ESI:
//   mov esi,[esp+4]; L: <body>; dec esi; jnz L; ret
uint32_t call_loop(GuestProcess& p, std::vector<uint8_t> body, size_t call_at, const char* target) {
  // Reserved in the code memory: code in writable pages is charged to the
  // engine's translation memory each time it runs, which real programs do
  // not pay.
  uint32_t at = p.code(std::vector<uint8_t>(64, 0xCC));
  std::vector<uint8_t> c = {0x56, 0x8B, 0x74, 0x24, 0x08};  // push esi; mov esi,[esp+8]
  size_t loop = c.size();
  size_t body_at = c.size();
  c.insert(c.end(), body.begin(), body.end());
  int32_t rel = static_cast<int32_t>(p.address_of(target) - (at + static_cast<uint32_t>(body_at + call_at + 5)));
  put32(c, body_at + call_at + 1, static_cast<uint32_t>(rel));
  c.push_back(0x4E);  // dec esi
  c.push_back(0x75);  // jnz loop
  c.push_back(static_cast<uint8_t>(static_cast<int>(loop) - static_cast<int>(c.size() + 1)));
  c.insert(c.end(), {0x5E, 0xC3});  // pop esi; ret
  p.write(at, c);
  return at;
}

constexpr uint32_t kCalls = 20000;

void BM_Gate50RoundTrip(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  p.machine().dispatcher().set_recording(false);
  // push 0; push 11; call system_call; add esp, 8
  uint32_t f = call_loop(p, {0x6A, 0x00, 0x6A, 0x0B, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x08}, 4, "system_call");
  uint32_t n = kCalls;
  for (auto _ : state) p.try_call(f, std::span<const uint32_t>(&n, 1));
  state.counters["ns_per_call"] = benchmark::Counter(kCalls * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_Gate50RoundTrip)->Unit(benchmark::kMillisecond);

void BM_Gate52RoundTrip(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  p.machine().dispatcher().set_recording(false);
  // push 53; call int52_gate; add esp, 4
  uint32_t f = call_loop(p, {0x6A, 0x35, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x04}, 2, "int52_gate");
  uint32_t n = kCalls;
  for (auto _ : state) p.try_call(f, std::span<const uint32_t>(&n, 1));
  state.counters["ns_per_call"] = benchmark::Counter(kCalls * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_Gate52RoundTrip)->Unit(benchmark::kMillisecond);

void BM_HarnessCall(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t ret = p.code(std::vector<uint8_t>{0x31, 0xC0, 0xC3});  // xor eax,eax; ret
  for (auto _ : state) benchmark::DoNotOptimize(p.try_call(ret, {}));
}
BENCHMARK(BM_HarnessCall)->Unit(benchmark::kMicrosecond);

// The same loop in the guest and on the host: an LCG summed n times.
uint32_t host_loop(uint32_t n) {
  uint32_t sum = 0, x = 1;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    sum += x;
    benchmark::DoNotOptimize(sum);
  }
  return sum;
}

constexpr uint32_t kLoop = 20'000'000;

void BM_ComputeGuest(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  std::vector<uint8_t> c = {0x8B, 0x4C, 0x24, 0x04,              // mov ecx,[esp+4]
                            0x31, 0xC0,                          // xor eax,eax
                            0xBA, 0x01, 0x00, 0x00, 0x00,        // mov edx,1
                            0x69, 0xD2, 0x6D, 0x4E, 0xC6, 0x41,  // L: imul edx,edx,1103515245
                            0x81, 0xC2, 0x39, 0x30, 0x00, 0x00,  // add edx,12345
                            0x01, 0xD0,                          // add eax,edx
                            0x49,                                // dec ecx
                            0x75, 0xEF,                          // jnz L
                            0xC3};
  uint32_t f = p.code(c);
  uint32_t n = kLoop;
  uint32_t got = 0;
  for (auto _ : state) got = *p.try_call(f, std::span<const uint32_t>(&n, 1));
  if (got != host_loop(kLoop)) state.SkipWithError("guest and host loops disagree");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLoop);
}
BENCHMARK(BM_ComputeGuest)->Unit(benchmark::kMillisecond);

void BM_ComputeHost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(host_loop(kLoop));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLoop);
}
BENCHMARK(BM_ComputeHost)->Unit(benchmark::kMillisecond);

}  // namespace
