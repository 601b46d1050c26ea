// Host-native references for the report: memset and memcpy of 4 KiB per
// byte and a host system call's round trip; and the same loops run by the
// guest and by the host, timed side by side in each iteration so that the
// machine's load falls on both alike: a compute loop (registers only) and
// memory-bound loops over a buffer far larger than the caches. The guest
// runs on the engine QUOLL_CPU selects; guest_vs_host is the guest's speed
// as a fraction of the host's (1.0: as fast).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;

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

// ---- Guest against host: the same instructions on both sides.

// Each loop below is written once as i386 machine code for the guest and
// once as the same instructions in inline assembly for the host, so the
// figure compares engines, not compilers.
//
// LCG steps summed: mov ecx,[esp+4]; xor eax,eax; mov edx,1
//   L: imul edx,edx,1103515245; add edx,12345; add eax,edx; dec ecx; jnz L; ret
const std::vector<uint8_t> kGuestCompute = {
    0x8B, 0x4C, 0x24, 0x04, 0x31, 0xC0, 0xBA, 0x01, 0x00, 0x00, 0x00, 0x69, 0xD2, 0x6D, 0x4E,
    0xC6, 0x41, 0x81, 0xC2, 0x39, 0x30, 0x00, 0x00, 0x01, 0xD0, 0x49, 0x75, 0xEF, 0xC3};

// Words summed: mov edx,[esp+4]; mov ecx,[esp+8]; xor eax,eax
//   L: add eax,[edx]; add edx,4; dec ecx; jnz L; ret
const std::vector<uint8_t> kGuestSum = {0x8B, 0x54, 0x24, 0x04, 0x8B, 0x4C, 0x24, 0x08, 0x31, 0xC0,
                                        0x03, 0x02, 0x83, 0xC2, 0x04, 0x49, 0x75, 0xF8, 0xC3};

// Words copied: push esi; push edi; mov edi,[esp+12]; mov esi,[esp+16]; mov ecx,[esp+20]
//   L: mov eax,[esi]; mov [edi],eax; add esi,4; add edi,4; dec ecx; jnz L
//   pop edi; pop esi; ret   (EAX: the last word copied)
const std::vector<uint8_t> kGuestCopy = {0x56, 0x57, 0x8B, 0x7C, 0x24, 0x0C, 0x8B, 0x74, 0x24, 0x10, 0x8B,
                                         0x4C, 0x24, 0x14, 0x8B, 0x06, 0x89, 0x07, 0x83, 0xC6, 0x04, 0x83,
                                         0xC7, 0x04, 0x49, 0x75, 0xF3, 0x5F, 0x5E, 0xC3};

#if defined(__x86_64__) || defined(__i386__)
uint32_t host_compute(uint32_t n) {
  uint32_t sum = 0, x = 1;
  asm volatile(
      "1: imull $1103515245, %1, %1\n\t"
      "addl $12345, %1\n\t"
      "addl %1, %0\n\t"
      "decl %2\n\t"
      "jnz 1b"
      : "+r"(sum), "+r"(x), "+r"(n)::"cc");
  return sum;
}
uint32_t host_sum(const uint32_t* p, uint32_t n) {
  uint32_t sum = 0;
  asm volatile(
      "1: addl (%1), %0\n\t"
      "add $4, %1\n\t"
      "decl %2\n\t"
      "jnz 1b"
      : "+r"(sum), "+r"(p), "+r"(n)::"cc", "memory");
  return sum;
}
uint32_t host_copy(uint32_t* d, const uint32_t* s, uint32_t n) {
  uint32_t v;
  asm volatile(
      "1: movl (%2), %0\n\t"
      "movl %0, (%1)\n\t"
      "add $4, %2\n\t"
      "add $4, %1\n\t"
      "decl %3\n\t"
      "jnz 1b"
      : "=&r"(v), "+r"(d), "+r"(s), "+r"(n)::"cc", "memory");
  return v;
}
#else
uint32_t host_compute(uint32_t n) {
  uint32_t sum = 0, x = 1;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    sum += x;
    benchmark::DoNotOptimize(sum);
  }
  return sum;
}
uint32_t host_sum(const uint32_t* p, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(sum += p[i]);
  return sum;
}
uint32_t host_copy(uint32_t* d, const uint32_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(d[i] = s[i]);
  return n ? d[n - 1] : 0;
}
#endif

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times guest(), then host(), each iteration (wall time: the native engine's
// guest code runs in another process, outside this one's CPU time) and
// reports both and the ratio. Each returns its loop's result; they must agree.
template <typename Guest, typename Host>
void guest_vs_host(benchmark::State& state, Guest guest, Host host, double units, const char* unit) {
  double guest_s = 0, host_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<uint32_t> g = guest();
    double gt = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    uint32_t h = host();
    double ht = seconds_since(t0);
    if (!g || *g != h) {
      state.SkipWithError(g ? "the guest's loop and the host's disagree" : "the guest's loop did not return");
      return;
    }
    guest_s += gt;
    host_s += ht;
    state.SetIterationTime(gt + ht);
  }
  double n = units * static_cast<double>(state.iterations());
  state.counters[std::string("guest_") + unit] = n / guest_s;
  state.counters[std::string("host_") + unit] = n / host_s;
  state.counters["guest_ms"] = 1e3 * guest_s / static_cast<double>(state.iterations());
  state.counters["host_ms"] = 1e3 * host_s / static_cast<double>(state.iterations());
  state.counters["guest_vs_host"] = host_s / guest_s;
}

constexpr uint32_t kSteps = 100'000'000;

void BM_ComputeGuestVsHost(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t f = p.code(kGuestCompute);
  uint32_t n = kSteps;
  guest_vs_host(
      state, [&] { return p.try_call(f, std::span<const uint32_t>(&n, 1)); }, [&] { return host_compute(n); },
      kSteps / 1e6, "Msteps_per_s");
}
BENCHMARK(BM_ComputeGuestVsHost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// 64 MiB: far past the last-level cache, so both sides wait on memory.
constexpr uint32_t kWords = 16u << 20;
constexpr double kGiB = kWords * 4.0 / (1u << 30);

// The copy's destination lies this far past the end of its source: no round
// distance, so that source and destination never fall on the same entry of
// the emulator's direct-mapped TLB (Unicorn then misses it on every access,
// 0.01 of the host) nor alias in the host's caches.
constexpr uint32_t kGap = 17 * 4096 + 512;

// A guest buffer of `words` words and the host's, the first kWords filled
// alike.
struct Buffers {
  uint32_t guest = 0;
  std::vector<uint32_t> host;
};

std::optional<Buffers> make_buffers(GuestProcess& p, uint32_t words) {
  Buffers b;
  auto& mem = *p.process().memory;
  auto at = mem.allocate(words * 4u, quoll::cpu::kRead | quoll::cpu::kWrite, "bench buffer");
  if (!at) return std::nullopt;
  b.guest = *at;
  b.host.resize(words);
  for (size_t i = 0; i < kWords; ++i) b.host[i] = static_cast<uint32_t>(i * 2654435761u);
  p.write(b.guest, std::span(reinterpret_cast<const uint8_t*>(b.host.data()), b.host.size() * 4));
  return b;
}

void BM_MemorySumGuestVsHost(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  auto b = make_buffers(p, kWords);
  if (!b) {
    state.SkipWithError("no guest memory for the buffer");
    return;
  }
  uint32_t f = p.code(kGuestSum);
  uint32_t args[] = {b->guest, kWords};
  guest_vs_host(
      state, [&] { return p.try_call(f, args); }, [&] { return host_sum(b->host.data(), kWords); }, kGiB,
      "GiB_per_s");
}
BENCHMARK(BM_MemorySumGuestVsHost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// kWords words copied to kGap bytes past their end.
void BM_MemoryCopyGuestVsHost(benchmark::State& state) {
  GuestProcess p = GuestProcess::with_ulib();
  auto b = make_buffers(p, 2 * kWords + kGap / 4);
  if (!b) {
    state.SkipWithError("no guest memory for the buffers");
    return;
  }
  uint32_t f = p.code(kGuestCopy);
  uint32_t args[] = {b->guest + kWords * 4u + kGap, b->guest, kWords};
  guest_vs_host(
      state, [&] { return p.try_call(f, args); },
      [&] { return host_copy(b->host.data() + kWords + kGap / 4, b->host.data(), kWords); }, kGiB, "GiB_per_s");
}
BENCHMARK(BM_MemoryCopyGuestVsHost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
