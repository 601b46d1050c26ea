// Many threads and processes at once: 20 processes of 10 threads each count
// under their own semaphores; everything they held is gone at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "harness/guest_process.h"
#include "kernel/handles.h"
#include "kernel/ipc.h"

namespace fs = std::filesystem;
using quoll::harness::GuestProcess;

namespace {

// Runs twenty copies of one guest program on a single machine and then inspects the kernel's own
// records of them. The children are all started before the first wait, so they can overlap, and
// the waits go in the order of starting. The last part relies on every child having been waited
// for: it reads each process record for leftover threads, heap blocks and handles, and compares
// the machine's IPC object count with the one taken at the start.
TEST(Load, TwoHundredThreadsInTwentyProcessesFinishWithNothingLeaked) {
  fs::path root = fs::temp_directory_path() / ("quoll-load-" + std::to_string(::getpid()));
  fs::create_directories(root);
  fs::copy_file(fs::path(QUOLL_TEST_PROGRAMS) / "workers.exe", root / "workers.exe",
                fs::copy_options::overwrite_existing);
  quoll::harness::Options o = quoll::harness::default_options();
  o.machine.root = root.string();
  o.machine.engine.blocks_per_quantum = 200;
  GuestProcess p = GuestProcess::with_ulib(o);
  // Counted once the calling process is up, so anything it holds itself is on both sides of the
  // final comparison.
  size_t objects_before = quoll::kernel::ipc_state(p.machine()).live_objects();

  uint32_t argv = p.alloc(12);
  p.set_u32(argv, p.str("workers.exe"));
  p.set_u32(argv + 4, p.str("10"));
  p.set_u32(argv + 8, 0);
  std::vector<uint32_t> pids;
  for (int i = 0; i < 20; ++i) {
    uint32_t pid = p.call("execve", {p.str("/workers.exe"), argv, 0});
    ASSERT_GT(static_cast<int32_t>(pid), 0) << "process " << i;
    pids.push_back(pid);
  }
  for (uint32_t pid : pids) {
    // The 0xEE fill keeps an exit code that was never written from passing as 10.
    uint32_t code = p.alloc(4, 0xEE);
    EXPECT_EQ(p.call("waitpid", {pid, code}), pid);
    EXPECT_EQ(static_cast<int32_t>(p.u32(code)), 10) << "process " << pid << " counted exactly";
  }
  size_t threads = 0;
  for (uint32_t pid : pids) {
    quoll::kernel::Process* c = p.machine().process(pid);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->exited && c->reaped) << pid;
    for (auto& t : c->threads) EXPECT_EQ(t->state, quoll::kernel::ThreadState::Exited) << pid;
    // One thread per process is left out of the sum, so 11 records count as 10 and twenty
    // processes give 200.
    threads += c->threads.size() - 1;
    EXPECT_EQ(c->heap->live_blocks(), 0u) << "process " << pid << " left heap blocks";
    EXPECT_EQ(c->handles.open_count(), 0u) << "process " << pid << " left open handles";
  }
  EXPECT_EQ(threads, 200u);
  EXPECT_EQ(quoll::kernel::ipc_state(p.machine()).live_objects(), objects_before) << "semaphores released";
  fs::remove_all(root);
}

}  // namespace
