// inflib.mod's inflate throughput in the stand-in against the host's own zlib
// on the same data: a few MiB of text and of binary data, each inflated in
// one uncompress call into a buffer. Reported per data kind: guest and host
// MiB/s and guest_vs_host, the guest's speed as a fraction of the host's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using Bytes = std::vector<uint8_t>;

namespace {

// 4 MiB of plain data; it is both the size of each output buffer and the length every inflate is
// expected to give back.
constexpr size_t kSize = 4u << 20;

// The fixed seed gives the same bytes on every run, so results can be compared. Whole words are
// appended until n is reached or passed, and the resize cuts the last one to fit.
Bytes text_data(size_t n) {
  static const char* words[] = {"the", "quoll", "runs", "at", "night", "over", "a", "rocky", "ridge", "and",
                                "eats", "insects", "while", "kernel", "module", "stream", "window", "of",
                                "inflate", "bits", "table", "code", "length", "distance", "literal",
                                "marsupial", "carnivorous", "Tasmania", "spotted", "tail", "den", "forest"};
  std::mt19937 rng(1);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + std::strlen(w));
    // A newline follows about 1 word in 11; of the rest, 1 in 7 gets a comma and the others a
    // space.
    out.push_back(rng() % 11 == 0 ? '\n' : rng() % 7 == 0 ? ',' : ' ');
  }
  out.resize(n);
  return out;
}

// Machine-code-like records mixed with noise.
Bytes binary_data(size_t n) {
  std::mt19937 rng(2);
  Bytes out;
  while (out.size() < n) {
    if (rng() % 4 == 0) {
      // Each byte is drawn below a bound that is itself random (1 to 256), so small values come up
      // more often than large ones.
      for (int i = 0; i < 48; ++i) out.push_back(static_cast<uint8_t>(rng() % (1 + rng() % 256)));
    } else {
      // The first word is the output offset rounded down to 256, so neighbouring 16-byte records
      // often share it: at offset 0x1234 it is 0x1200.
      uint32_t rec[4] = {static_cast<uint32_t>(out.size() & ~0xFFu), static_cast<uint32_t>(rng() % 16),
                         static_cast<uint32_t>(0x00400000u + (rng() % 64) * 16), 0x90909090u};
      const uint8_t* b = reinterpret_cast<const uint8_t*>(rec);
      out.insert(out.end(), b, b + sizeof rec);
    }
  }
  out.resize(n);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_InflateGuestVsHost(benchmark::State& state) {
  Bytes data = state.range(0) == 0 ? text_data(kSize) : binary_data(kSize);
  // compressBound gives the worst-case size; compress2 then overwrites comp_len with the real one,
  // and the buffer is cut to that.
  uLongf comp_len = compressBound(data.size());
  Bytes comp(comp_len);
  compress2(comp.data(), &comp_len, data.data(), data.size(), 6);
  comp.resize(comp_len);

  auto o = quoll::harness::default_options();
  o.program = quoll::harness::build_sdk_lib_dir() + "/harness_inflib.exe";
  GuestProcess p = GuestProcess::with_ulib(o);
  p.machine().dispatcher().set_recording(false);
  auto& mem = *p.process().memory;
  auto g_in = mem.allocate(static_cast<uint32_t>(comp.size()), quoll::cpu::kRead | quoll::cpu::kWrite, "bench input");
  auto g_out = mem.allocate(static_cast<uint32_t>(kSize), quoll::cpu::kRead | quoll::cpu::kWrite, "bench output");
  if (!g_in || !g_out) {
    state.SkipWithError("no guest memory for the data");
    return;
  }
  p.write(*g_in, comp);
  uint32_t g_len = p.alloc(4);
  Bytes host_out(kSize);

  double guest_s = 0, host_s = 0;
  for (auto _ : state) {
    // uncompress reads the buffer's capacity here and writes the inflated length back, so it is
    // set again before each call.
    p.set_u32(g_len, static_cast<uint32_t>(kSize));
    auto t0 = std::chrono::steady_clock::now();
    uint32_t rc = p.call("uncompress", {*g_out, g_len, *g_in, static_cast<uint32_t>(comp.size())});
    double g = seconds_since(t0);
    if (rc != Z_OK || p.u32(g_len) != kSize) {
      state.SkipWithError("the guest's uncompress failed");
      return;
    }
    // The host, several times over to time it well.
    constexpr int kHostRuns = 8;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kHostRuns; ++i) {
      uLongf n = kSize;
      if (uncompress(host_out.data(), &n, comp.data(), comp.size()) != Z_OK) state.SkipWithError("host uncompress");
      benchmark::DoNotOptimize(host_out.data());
    }
    // The mean of one run, so that host_s, like guest_s, grows by one inflate per iteration.
    double h = seconds_since(t0) / kHostRuns;
    guest_s += g;
    host_s += h;
    // Only the guest's time is reported, so the 2 seconds of MinTime count guest work and not the
    // host's runs.
    state.SetIterationTime(g);
  }
  // Compared once after the loop, outside the timing; it sees what the last call left in the
  // buffer.
  if (p.read(*g_out, kSize) != data) state.SkipWithError("the guest's output differs");
  double mib = static_cast<double>(kSize) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["guest_MiB_per_s"] = mib / guest_s;
  state.counters["host_MiB_per_s"] = mib / host_s;
  // Both sums cover the same bytes, so the time ratio is the speed ratio: host 10 ms against guest
  // 40 ms gives 0.25.
  state.counters["guest_vs_host"] = host_s / guest_s;
  state.counters["ratio_compressed"] = static_cast<double>(comp.size()) / static_cast<double>(kSize);
  state.SetLabel(state.range(0) == 0 ? "text" : "binary");
}
BENCHMARK(BM_InflateGuestVsHost)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
