#!/usr/bin/env bash
# Runs every benchmark under bench/ in the normal build and writes the
# report docs/benchmarks.md: the machine, then each figure, as a ratio to
# the host-native reference where there is one.
#   scripts/bench.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
bash "$here/scripts/build.sh" "$dir"
out=$here/$dir/bench-results
mkdir -p "$out"
for b in platform_bench ulib_bench inflate_bench startup_bench spawn_bench native_bench; do
  echo "bench: $b"
  "$here/$dir/bin/$b" --benchmark_out="$out/$b.json" --benchmark_out_format=json \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >/dev/null
done
load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$out" "$load" "$(git -C "$here" rev-parse --short HEAD)" > "$here/docs/benchmarks.md" <<'PY'
import json, os, platform, sys
out, load, commit = sys.argv[1], sys.argv[2], sys.argv[3]
runs = {}
for f in sorted(os.listdir(out)):
    if f.endswith(".json"):
        for b in json.load(open(os.path.join(out, f)))["benchmarks"]:
            if b.get("aggregate_name", "median") == "median":
                runs[b["run_name"]] = b
def get(name, key="real_time"):
    b = runs.get(name)
    return None if b is None else b.get(key)
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print("# Benchmarks\n")
print("Written by `scripts/bench.sh` (Google Benchmark, medians of 3 repetitions, normal build).\n")
print("| machine | |\n|---|---|")
print(f"| CPU | {cpu} |\n| cores | {os.cpu_count()} |\n| load (1, 5, 15 min) at the start | {load} |")
print(f"| host | {platform.system()} {platform.release()} |\n| commit | {commit} |\n")
def fmt(v, unit):
    return "n/a" if v is None else f"{v:.3g} {unit}"
def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else f"{a / b:.1f}x"
rows = []
g, h = get("BM_ComputeGuest"), get("BM_ComputeHost")
rows.append(("compute loop (20M LCG steps)", fmt(g, "ms"), fmt(h, "ms"), ratio(g, h)))
for arg, label in (("0", "text"), ("1", "binary")):
    n = f"BM_InflateGuestVsHost/{arg}/min_time:2.000/manual_time"
    gm, hm = get(n, "guest_MiB_per_s"), get(n, "host_MiB_per_s")
    rows.append((f"inflate, 4 MiB of {label} (MiB/s)", fmt(gm, "MiB/s"), fmt(hm, "MiB/s"), ratio(hm, gm)))
sc = get("BM_HostSyscallRoundTrip", "ns_per_call")
for gate in ("50", "52"):
    v = get(f"BM_Gate{gate}RoundTrip", "ns_per_call")
    rows.append((f"kernel call round trip, gate 0x{gate}", fmt(v, "ns"), fmt(sc, "ns") + " (getppid)", ratio(v, sc)))
hc = get("BM_HarnessCall")
rows.append(("harness call of a guest function", fmt(hc, "us"), "-", "-"))
s1, s2, hs = get("BM_SpawnHelloToExit"), get("BM_SpawnHelloInOneMachine"), get("BM_HostProcessSpawn")
rows.append(("process start-up: hello.exe to exit, new machine", fmt(s1, "ms"), fmt(hs, "ms") + " (/bin/true)", ratio(s1, hs)))
rows.append(("process start-up: hello.exe to exit, same machine", fmt(s2, "ms"), fmt(hs, "ms") + " (/bin/true)", ratio(s2, hs)))
qp, hp = get("BM_QuollRunHelloProcess"), get("BM_HostHelloProcess")
rows.append(("process start-up: quoll-run hello.exe, whole process", fmt(qp, "ms"), fmt(hp, "ms") + " (host hello)", ratio(qp, hp)))
for n in ("1000", "2000"):
    rows.append((f"thread start-up: {n} threads started, let go and waited for",
                 fmt(get(f"BM_StartThreads/{n}/iterations:1"), "ms"), "-", "-"))
for mib, touch, label in (("64", "1", "64 MiB written"), ("480", "1", "480 MiB written"), ("480", "0", "480 MiB untouched")):
    a, b = get(f"BM_ForkHeap/{mib}/1/{touch}"), get(f"BM_ForkHeap/{mib}/0/{touch}")
    rows.append((f"fork of a parent holding {label} of heap", fmt(None if a is None or b is None else a - b, "ms"), "-", "-"))
for fn, host in (("Memset", "BM_HostMemset4K"), ("Memcpy", "BM_HostMemcpy4K")):
    for al, arg in (("Aligned", "0"), ("Unaligned", "1")):
        v = get(f"BM_{fn}{al}4K", "ns_per_byte")
        r = get(f"{host}/{arg}", "ns_per_byte")
        rows.append((f"{fn.lower()} 4 KiB, {al.lower()} (per byte)", fmt(v, "ns"), fmt(r, "ns"), ratio(v, r)))
for name, label in (("BM_MemcmpEqual4K", "memcmp 4 KiB, equal blocks"), ("BM_Strlen4K", "strlen 4 KiB, aligned"),
                    ("BM_StrlenUnaligned4K", "strlen 4 KiB, unaligned")):
    rows.append((f"{label} (per byte)", fmt(get(name, "ns_per_byte"), "ns"), "-", "-"))
for n in ("PlainText", "String", "Decimal", "HexPadded", "Binary"):
    v = get(f"BM_Sprintf{n}", "ns_per_char")
    rows.append((f"sprintf, {n} (per character)", fmt(v, "ns"), "-", "-"))
print("| figure | Quoll (stand-in) | host native | Quoll / host (time) |\n|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
print("\nRatios are of time: 10x means the stand-in takes ten times as long as the host. The")
print("stand-in runs guest code on Unicorn (an emulated i386), so compute-bound figures measure")
print("the emulator; kernel-call and start-up figures measure the stand-in's own work as well.")
PY
echo "bench: report written to docs/benchmarks.md"
