// Many processes and threads in one machine doing file, IPC and inflate
// work, some faulting: the others finish with correct results, and at the
// end the machine's objects (live processes, threads, heap blocks, IPC
// handles and objects) and the host's descriptors and memory are back to
// where they were after a warm-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness/guest_process.h"
#include "kernel/ipc.h"
#include "kernel/kernel.h"

namespace {

namespace fsys = std::filesystem;
using quoll::kernel::Machine;
using quoll::kernel::Process;

struct Counts {
  size_t processes = 0, threads = 0, heap_blocks = 0, ipc_handles = 0, ipc_objects = 0, host_fds = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{processes " << c.processes << ", threads " << c.threads << ", heap blocks " << c.heap_blocks
            << ", IPC handles " << c.ipc_handles << ", IPC objects " << c.ipc_objects << ", host descriptors "
            << c.host_fds << "}";
}

Counts counts(Machine& m) {
  Counts c;
  for (Process* p : m.processes()) {
    if (p->exited) continue;
    ++c.processes;
    for (auto& t : p->threads)
      if (t->state != quoll::kernel::ThreadState::Exited) ++c.threads;
    if (p->heap) c.heap_blocks += p->heap->live_blocks();
  }
  c.ipc_handles = quoll::kernel::ipc_state(m).open_handles();
  c.ipc_objects = quoll::kernel::ipc_state(m).live_objects();
  for ([[maybe_unused]] auto& e : fsys::directory_iterator("/proc/self/fd")) ++c.host_fds;
  return c;
}

// How much resident memory may grow over a test, in MiB. AddressSanitizer
// holds freed memory back in its quarantine (256 MiB by default) and finds
// leaks by itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kRssGrowth = 96.0 + 256.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr double kRssGrowth = 96.0 + 256.0;
#else
constexpr double kRssGrowth = 96.0;
#endif
#else
constexpr double kRssGrowth = 96.0;
#endif

// Resident memory of this process in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The sandbox of the machine: /out for the workers' files, /data.txt and
// its zlib form /data.z for their inflate work.
class Root {
 public:
  Root() {
    std::string tmpl = (fsys::temp_directory_path() / "quoll-soak-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fsys::create_directories(dir_ / "out");
    std::mt19937 rng(5);
    const char* words[] = {"quoll", "den", "night", "ridge", "forest", "tail", "kernel", "thread"};
    std::string text;
    while (text.size() < 24000) text += std::string(words[rng() % 8]) + (rng() % 9 ? " " : "\n");
    uLongf n = compressBound(text.size());
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    std::ofstream(dir_ / "data.txt", std::ios::binary) << text;
    std::ofstream(dir_ / "data.z", std::ios::binary).write(reinterpret_cast<const char*>(z.data()), static_cast<std::streamsize>(n));
  }
  ~Root() {
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }
  std::string path() const { return dir_.string(); }

 private:
  fsys::path dir_;
};

struct Soak {
  Root root;
  std::ostringstream warnings;
  std::unique_ptr<Machine> m;
  Soak() {
    quoll::kernel::MachineOptions o;
    o.module_dirs = {quoll::harness::build_mod_dir()};
    o.root = root.path();
    o.warnings = &warnings;
    o.engine.blocks_per_quantum = 2000;  // switch often, so that threads interleave
    // Limits the hostile guests run into, with room for the workers beside
    // them (which start their threads before the thread bomb goes off).
    o.limits.process_memory = 64u << 20;
    o.limits.processes = 32;
    o.limits.threads = 256;
    o.limits.disk = 1ull << 30;
    m = std::make_unique<Machine>(o);
    m->console().set_capture(true);
  }
  Process& start(int mode, int index, int seed) {
    quoll::kernel::ExecParams params;
    params.argv = {"soak.exe", std::to_string(mode), std::to_string(index), std::to_string(seed)};
    return m->spawn(QUOLL_SOAK_PROGRAM, params);
  }
  bool run_until_ended(const std::vector<Process*>& ps) {
    return m->run_until([&] {
      for (Process* p : ps)
        if (!p->exited) return false;
      return true;
    });
  }
  // One round of `n` workers, all of which must succeed.
  void workers(int n, int seed) {
    std::vector<Process*> ps;
    for (int i = 0; i < n; ++i) ps.push_back(&start(0, i, seed + i));
    ASSERT_TRUE(run_until_ended(ps)) << "seed " << seed << ": " << warnings.str();
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(ps[static_cast<size_t>(i)]->exit_code, 0)
          << "worker " << i << ", seed " << seed + i << ": " << ps[static_cast<size_t>(i)]->fault_report;
  }
  // Lets the machine release what ended processes hold.
  void settle() { m->run_until([] { return false; }); }
};

TEST(Soak, ManyProcessesAndThreadsEndWhereTheyStarted) {
  Soak s;
  s.workers(4, 1000);  // warm-up: caches, the image cache, first allocations
  s.settle();
  Counts start = counts(*s.m);
  double rss0 = rss_mib();
  for (int round = 0; round < 10; ++round) {
    s.workers(6, 100 * round);
    if (HasFatalFailure()) return;
  }
  s.settle();
  EXPECT_EQ(counts(*s.m), start) << "after 60 processes of 4 threads each";
  EXPECT_LT(rss_mib() - rss0, kRssGrowth) << "host memory grows with the processes run: " << rss0 << " MiB at the start";
  EXPECT_EQ(s.warnings.str(), "");
}

// Faulting and hostile programs beside workers in one machine: the workers
// finish with correct results, each of the others ends as its case says,
// and the machine and the host end where they started. Each case names a
// mode of the guest (soak.c) and how it must end; a new hostile program is
// one more mode and one more row.
TEST(Soak, FaultingAndHostileProcessesDisturbNeitherOthersNorTheHost) {
  enum class Ending {
    Fault,   // ends with a fault report holding `report`
    Exit0,   // ends by itself with exit code 0: each refusal came as the call's result
    RunsOn,  // never ends by itself; still running when the others are done
  };
  struct Case {
    int mode;
    const char* what;
    Ending ending;
    const char* report = "";
  };
  const Case cases[] = {
      {1, "wild write", Ending::Fault, "write to unmapped memory"},
      {2, "stack exhaustion", Ending::Fault, "(stack overflow)"},
      {3, "division by zero", Ending::Fault, "divide"},
      {4, "invalid instruction", Ending::Fault, "invalid"},
      {5, "wild write in a second thread", Ending::Fault, "write to unmapped memory"},
      {6, "two threads that never yield", Ending::RunsOn},
      {7, "memory hog", Ending::Exit0},
      {8, "fork bomb", Ending::Exit0},
      {9, "thread bomb", Ending::Exit0},
      {10, "disk filler", Ending::Exit0},
      {11, "100,000 blocks of code", Ending::Exit0},
      {12, "code that patches itself", Ending::Exit0},
      {13, "a spin with the stack pointer on unmapped memory", Ending::Fault,
       "write to unmapped memory at address 0x0000000c"},
      {14, "a scheduler entry that never returns", Ending::RunsOn},
  };
  Soak s;
  s.workers(3, 2000);
  s.settle();
  Counts start = counts(*s.m);
  double rss0 = rss_mib();
  for (int seed = 0; seed < 3; ++seed) {
    std::vector<Process*> workers, others;
    for (const Case& c : cases) {
      workers.push_back(&s.start(0, static_cast<int>(workers.size()), seed * 7 + c.mode));
      others.push_back(&s.start(c.mode, 90 + c.mode, seed));
    }
    std::vector<Process*> finite = workers;
    for (size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].ending != Ending::RunsOn) finite.push_back(others[i]);
    ASSERT_TRUE(s.run_until_ended(finite)) << "seed " << seed << ": " << s.warnings.str();
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(workers[i]->exit_code, 0) << "worker beside a " << c.what << ", seed " << seed << ": "
                                          << workers[i]->fault_report;
      Process& p = *others[i];
      switch (c.ending) {
        case Ending::Fault:
          EXPECT_TRUE(p.fault.has_value()) << c.what << ", seed " << seed << ": exit code " << p.exit_code;
          EXPECT_NE(p.fault_report.find(c.report), std::string::npos) << c.what << ", seed " << seed << ": "
                                                                      << p.fault_report;
          break;
        case Ending::Exit0:
          EXPECT_FALSE(p.fault.has_value()) << c.what << ", seed " << seed << ": " << p.fault_report;
          EXPECT_EQ(p.exit_code, 0) << c.what << ", seed " << seed << ": the check that failed";
          break;
        case Ending::RunsOn:
          EXPECT_FALSE(p.exited) << c.what << " runs on, seed " << seed;
          s.m->end_process(p, -1);
          break;
      }
    }
    s.settle();
  }
  EXPECT_EQ(counts(*s.m), start) << "after faulting and hostile processes";
  EXPECT_LT(rss_mib() - rss0, kRssGrowth) << rss0 << " MiB at the start";
}

}  // namespace
