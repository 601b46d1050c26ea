// C library figures: memset and memcpy of 4 KiB (aligned and unaligned),
// memcmp of two equal 4 KiB blocks, strlen of a 4 KiB string, and sprintf
// per character written. Each figure comes
// from a loop inside the guest that calls the function many times, so the
// harness's own call costs nothing per byte. The BM_LibraryVsBytes rows run
// the library's function and its byte-at-a-time form (bench/programs/
// bytewise.c) in turn in each iteration, both loops in code memory, and
// give the speed-up of the library's over the byte form.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;

namespace {

void put32(std::vector<uint8_t>& c, size_t at, uint32_t v) { std::memcpy(&c[at], &v, 4); }

// Guest code calling `fn(a, b, c)` (cdecl) ESI times, ESI taken from the
// loop's one stack argument:
//   push esi; mov esi,[esp+8]
//   L: push c; push b; push a; call fn; add esp,12; dec esi; jnz L
//   pop esi; ret
uint32_t call_loop3(GuestProcess& p, const char* fn, uint32_t a, uint32_t b, uint32_t c3) {
  // Reserved in the code memory: code in writable pages is charged to the
  // engine's translation memory each time it runs, which real programs do
  // not pay.
  uint32_t at = p.code(std::vector<uint8_t>(64, 0xCC));
  std::vector<uint8_t> c = {0x56, 0x8B, 0x74, 0x24, 0x08};
  size_t loop = c.size();
  for (uint32_t v : {c3, b, a}) {
    c.push_back(0x68);
    c.insert(c.end(), 4, 0);
    put32(c, c.size() - 4, v);
  }
  c.push_back(0xE8);
  c.insert(c.end(), 4, 0);
  put32(c, c.size() - 4, p.address_of(fn) - (at + static_cast<uint32_t>(c.size())));
  c.insert(c.end(), {0x83, 0xC4, 0x0C, 0x4E, 0x75});
  c.push_back(static_cast<uint8_t>(static_cast<int>(loop) - static_cast<int>(c.size() + 1)));
  c.insert(c.end(), {0x5E, 0xC3});
  p.write(at, c);
  return at;
}

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kRounds = 500;

// ns per byte: the counter's value is the bytes handled (in units of 1e-9,
// so that the inverted rate reads as nanoseconds).
void per_byte(benchmark::State& state, uint64_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void run_block_loop(benchmark::State& state, const char* fn, uint32_t offset, bool copy) {
  GuestProcess p = GuestProcess::with_ulib();
  p.machine().dispatcher().set_recording(false);
  uint32_t dst = ((p.alloc(kBlock + 16) + 3) & ~3u) + offset;
  uint32_t src = ((p.alloc(kBlock + 16) + 3) & ~3u) + offset;
  uint32_t f = copy ? call_loop3(p, fn, dst, src, kBlock) : call_loop3(p, fn, dst, 0x5A, kBlock);
  uint32_t n = kRounds;
  for (auto _ : state) p.try_call(f, std::span<const uint32_t>(&n, 1));
  per_byte(state, uint64_t{kRounds} * kBlock);
}

void BM_MemsetAligned4K(benchmark::State& state) { run_block_loop(state, "memset", 0, false); }
void BM_MemsetUnaligned4K(benchmark::State& state) { run_block_loop(state, "memset", 1, false); }
void BM_MemcpyAligned4K(benchmark::State& state) { run_block_loop(state, "memcpy", 0, true); }
void BM_MemcpyUnaligned4K(benchmark::State& state) { run_block_loop(state, "memcpy", 1, true); }
BENCHMARK(BM_MemsetAligned4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemsetUnaligned4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyAligned4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyUnaligned4K)->Unit(benchmark::kMillisecond);

// memcmp of two equal blocks (the whole length is read) and strlen of a
// string of kBlock characters, both at `offset` from a word boundary.
void run_scan_loop(benchmark::State& state, const char* fn, uint32_t offset) {
  GuestProcess p = GuestProcess::with_ulib();
  p.machine().dispatcher().set_recording(false);
  uint32_t a = ((p.alloc(kBlock + 16) + 3) & ~3u) + offset;
  uint32_t b = ((p.alloc(kBlock + 16) + 3) & ~3u) + offset;
  std::vector<uint8_t> text(kBlock, 'z');
  text.push_back(0);
  p.write(a, text);
  p.write(b, text);
  uint32_t f = call_loop3(p, fn, a, b, kBlock);
  uint32_t n = kRounds;
  for (auto _ : state) p.try_call(f, std::span<const uint32_t>(&n, 1));
  per_byte(state, uint64_t{kRounds} * kBlock);
}

void BM_MemcmpEqual4K(benchmark::State& state) { run_scan_loop(state, "memcmp", 0); }
void BM_Strlen4K(benchmark::State& state) { run_scan_loop(state, "strlen", 0); }
void BM_StrlenUnaligned4K(benchmark::State& state) { run_scan_loop(state, "strlen", 1); }
BENCHMARK(BM_MemcmpEqual4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strlen4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrlenUnaligned4K)->Unit(benchmark::kMillisecond);

// The library's function `fn` against `bytes_fn` on the same blocks, at
// `offset` from a word boundary: memset fills the first block, memcpy copies
// the second to the first, memcmp compares two equal blocks and strlen
// measures a string of kBlock characters (the extra arguments unused).
void BM_LibraryVsBytes(benchmark::State& state, const char* fn, const char* bytes_fn, uint32_t offset) {
  auto o = quoll::harness::default_options();
  o.program = QUOLL_BYTEWISE_EXE;
  GuestProcess p = GuestProcess::with_ulib(o);
  p.machine().dispatcher().set_recording(false);
  uint32_t a = ((p.alloc(kBlock + 16) + 3) & ~3u) + offset;
  uint32_t b = ((p.alloc(kBlock + 16) + 3) & ~3u) + offset;
  std::vector<uint8_t> text(kBlock, 'z');
  text.push_back(0);
  p.write(a, text);
  p.write(b, text);
  bool fill = std::strcmp(fn, "memset") == 0;
  uint32_t second = fill ? 0x5A : b;
  uint32_t f_lib = call_loop3(p, fn, a, second, kBlock);
  uint32_t f_bytes = call_loop3(p, bytes_fn, a, second, kBlock);
  uint32_t n = kRounds;
  auto timed = [&](uint32_t f) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = p.try_call(f, std::span<const uint32_t>(&n, 1)).has_value();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? s : -1.0;
  };
  double lib_s = 0, bytes_s = 0;
  for (auto _ : state) {
    double l = timed(f_lib), by = timed(f_bytes);
    if (l < 0 || by < 0) {
      state.SkipWithError("the guest loop did not return");
      return;
    }
    lib_s += l;
    bytes_s += by;
    state.SetIterationTime(l + by);
  }
  double bytes = static_cast<double>(kRounds) * kBlock * static_cast<double>(state.iterations());
  state.counters["library_ns_per_byte"] = 1e9 * lib_s / bytes;
  state.counters["bytes_ns_per_byte"] = 1e9 * bytes_s / bytes;
  state.counters["speedup"] = bytes_s / lib_s;
}

BENCHMARK_CAPTURE(BM_LibraryVsBytes, memset_aligned, "memset", "bytewise_memset", 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, memset_unaligned, "memset", "bytewise_memset", 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, memset_aligned_vs_word_loop, "memset", "wordwise_memset_before", 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, memcpy_aligned, "memcpy", "bytewise_memcpy", 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, memcpy_unaligned, "memcpy", "bytewise_memcpy", 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, memcmp_aligned, "memcmp", "bytewise_memcmp", 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, memcmp_unaligned, "memcmp", "bytewise_memcmp", 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, strlen_aligned, "strlen", "bytewise_strlen", 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryVsBytes, strlen_unaligned, "strlen", "bytewise_strlen", 1)->UseManualTime()->Unit(benchmark::kMillisecond);

// sprintf(buf, fmt, arg) in a guest loop; the counter is ns per character
// written (padding and digits included).
void run_sprintf(benchmark::State& state, const std::string& fmt, bool string_arg, uint32_t number) {
  GuestProcess p = GuestProcess::with_ulib();
  p.machine().dispatcher().set_recording(false);
  uint32_t buf = p.alloc(8192);
  uint32_t arg = string_arg ? p.str(std::string(1000, 's')) : number;
  uint32_t chars = p.call("sprintf", {buf, p.str(fmt), arg});
  uint32_t f = call_loop3(p, "sprintf", buf, p.str(fmt), arg);
  uint32_t n = kRounds;
  for (auto _ : state) p.try_call(f, std::span<const uint32_t>(&n, 1));
  state.counters["chars"] = chars;
  state.counters["ns_per_char"] = benchmark::Counter(static_cast<double>(uint64_t{kRounds} * chars) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_SprintfPlainText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  run_sprintf(state, text, false, 0);
}
void BM_SprintfString(benchmark::State& state) { run_sprintf(state, "%s", true, 0); }
void BM_SprintfDecimal(benchmark::State& state) { run_sprintf(state, "%d", false, 0x80000000u); }
void BM_SprintfHexPadded(benchmark::State& state) { run_sprintf(state, "%012X", false, 0xBEEFu); }
void BM_SprintfBinary(benchmark::State& state) { run_sprintf(state, "%b", false, 0xFFFFFFFFu); }
BENCHMARK(BM_SprintfPlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SprintfString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SprintfDecimal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SprintfHexPadded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SprintfBinary)->Unit(benchmark::kMillisecond);

}  // namespace
