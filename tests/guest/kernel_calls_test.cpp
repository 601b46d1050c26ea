// Every kernel call the library issues, once: the number, the gate, the
// count gate 0x52 derives from the call site, and the argument words, as
// the library function that issues it passes them. The kernel's answer is
// replaced so that no call has an effect of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "harness/guest_process.h"
#include "kernel/calls.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

constexpr uint32_t kAny = 0xA5A5A5A5;  // a word the library chooses itself

struct Case {
  int number;
  const char* function;
  std::vector<uint32_t> args;    // arguments of the library function
  std::vector<uint32_t> words;   // what must reach the kernel (gate 0x52 arguments, or a block's words)
  int32_t answer = 0;            // the kernel's replaced answer
};

// What one call carried, taken from inside the kernel.
struct Seen {
  uint32_t number = 0, count = 0;
  int gate = 0;
  std::vector<uint32_t> words;
};

TEST(KernelCalls, EveryCallReachesTheKernelAsTheTableSays) {
  GuestProcess p = GuestProcess::with_ulib();
  const uint32_t name = p.str("name"), other = p.str("other"), buf = p.alloc(64), word = p.alloc(8);
  const uint32_t argv = p.alloc(8), fn = p.code(std::vector<uint8_t>{0xC3});
  const uint32_t uarea = p.alloc(1024);
  std::vector<Seen> seen;
  // Descriptor 3 is bound to kernel handle 100 by a replaced open; a DIR is
  // made the same way, for the calls that need an open one.
  auto record = [&](Call& c) {
    Seen s;
    s.number = c.number;
    s.gate = c.gate;
    s.count = c.count;
    int n = c.info->argc;
    for (int i = 0; i < n; ++i) s.words.push_back(c.word(i));
    // Gate 0x50 calls 20 to 24 pass a block: record its words instead.
    if (c.gate == 0x50 && c.number >= 20 && c.number <= 24) {
      int len = c.number == 20 ? 1 : c.number == 24 ? 2 : 3;
      s.words.clear();
      for (int i = 0; i < len; ++i) s.words.push_back(c.memory().read32(c.word(0) + 4u * static_cast<uint32_t>(i)));
    }
    seen.push_back(s);
  };
  std::map<int, int32_t> answers;
  for (const auto& info : quoll::kernel::kCalls) {
    if (!info.present()) continue;
    int n = info.number;
    p.override_call(n, [&, n](Call& c) -> std::optional<CallResult> {
      record(c);
      // Calls the harness itself relies on keep their real answer.
      if (n == 54 || n == 7 || n == 8) return std::nullopt;
      return CallResult::of(answers.count(n) ? answers[n] : 0);
    });
  }
  answers[19] = 100;  // kernel handle of every open
  answers[39] = 101;  // and of every opendir
  answers[40] = -1;   // no directory entry
  uint32_t fd = p.call("open", {name, 0});
  ASSERT_EQ(fd, 3u);
  uint32_t dir = p.call("opendir", {name});
  ASSERT_NE(dir, 0u);

  const Case cases[] = {
      {1, "printf", {name}, {kAny}},
      {3, "export_r3_function", {uarea}, {kAny}},
      {4, "c_sctype_call_scheduler", {}, {0}},
      {5, "getch", {}, {0}},
      {6, "getch_ex", {word}, {word}},
      {9, "create_thread", {fn, 77, 0xFFFFFFFF, 0x1000}, {0x1000, fn, 77, 3}},
      {10, "remove_thread", {7}, {7}},
      {11, "get_cur_thread_id", {}, {0}},
      {12, "shmem_create", {name, 64}, {name, 64}},
      {13, "shmem_close", {1}, {1}},
      {14, "shmem_attach", {1, word}, {1, word}},
      {15, "shmem_detach", {1, 0x90000000}, {1, 0x90000000}},
      {16, "shmem_find", {name}, {name}},
      {17, "shmem_lock", {1}, {1}},
      {18, "shmem_unlock", {1}, {1}},
      {19, "open", {name, 2}, {name, 2}, 100},
      {21, "read", {fd, buf, 10}, {100, buf, 10}},
      {22, "write", {fd, buf, 11}, {100, buf, 11}},
      {23, "lseek", {fd, 5, 2}, {100, 5, 2}},
      {24, "rename", {name, other}, {name, other}},
      {20, "close", {fd}, {100}},
      {25, "delay", {10}, {10}},
      {26, "pause", {}, {0}},
      {27, "sem_create", {name, 3, 1}, {name, 3, 1}},
      {28, "sem_open", {name}, {name}},
      {29, "sem_close", {4}, {4}},
      {30, "sem_post", {4, 2}, {4, 2}},
      {31, "sem_wait", {4}, {4}},
      {34, "get_xy", {word, word + 4}, {word, word + 4}},
      {35, "set_xy", {3, 4}, {3, 4}},
      {36, "set_fg_proc", {2}, {2}},
      {37, "kbhit", {}, {}},
      {38, "direct_disp_str", {1, 2, name}, {1, 2, name}},
      {39, "opendir", {name}, {name}, 101},
      {40, "readdir", {dir}, {kAny, 101}, -1},
      {41, "closedir", {dir}, {101}},
      {42, "del_line", {1, 2}, {1, 2}},
      {43, "fork", {}, {kAny}},
      {44, "wait", {word}, {word}},
      {45, "waitpid", {5, word}, {5, word}},
      {46, "execve", {name, argv, argv}, {name, argv, argv}},
      {47, "is_gui_mode", {}, {}},
      {48, "copy_kexecve_param", {}, {}},
      {49, "get_time", {buf}, {buf}},
      {50, "set_fg_tid", {3}, {3}},
      {51, "set_thread_alias", {3, name}, {3, name}},
      {52, "set_process_alias", {3, name}, {3, name}},
      {53, "get_cur_process_id", {}, {}},
      {54, "get_uarea", {}, {kAny}},
      {55, "waittid", {3, word}, {3, word}},
      {56, "alloc_process_snapshot", {}, {}},
      {57, "snd_open", {0, 9}, {0, 9}},
      {58, "snd_close", {1}, {1}},
      {59, "snd_write", {1, buf, 8}, {1, buf, 8}},
      {60, "snd_pause", {1}, {1}},
      {61, "snd_clear", {1}, {1}},
      {62, "snd_seek", {1, 100}, {1, 100}},
      {63, "snd_enum", {buf, 1}, {buf, 1}},
      {64, "snd_set_param", {1, 44100, 0x12345, 0xFFFF0002, 1000}, {1, 44100, 0x2345, 2, 1000}},
      {65, "create_event", {name}, {name}},
      {66, "close_event", {5}, {5}},
      {67, "wait_event", {5, 100}, {5, 100}},
      {68, "inc_event", {5}, {5}},
      {69, "find_pid", {name}, {name}},
      {70, "kx_cpu_usage", {1}, {1}},
  };
  std::set<int> covered = {2, 7, 8};  // exit below; malloc and free by the open/opendir above and calloc here
  for (const Case& c : cases) {
    answers[c.number] = c.answer;
    seen.clear();
    p.call(c.function, c.args);
    std::string what = std::string(c.function) + " (call " + std::to_string(c.number) + ")";
    std::vector<Seen> mine;
    for (auto& s : seen)
      if (s.number == static_cast<uint32_t>(c.number)) mine.push_back(s);
    ASSERT_EQ(mine.size(), 1u) << what;
    const auto* info = quoll::kernel::find_call(static_cast<uint32_t>(c.number));
    EXPECT_EQ(mine[0].gate, info->gate) << what;
    if (info->gate == 0x52) {
      EXPECT_EQ(mine[0].count, static_cast<uint32_t>(info->gate52_count())) << what;
    }
    ASSERT_EQ(mine[0].words.size(), c.words.size()) << what;
    for (size_t i = 0; i < c.words.size(); ++i) {
      if (c.words[i] != kAny) {
        EXPECT_EQ(mine[0].words[i], c.words[i]) << what << " word " << i;
      }
    }
    covered.insert(c.number);
  }
  p.call("calloc", {4, 4});
  // exit ends the process through call 2 with its code as the only word.
  p.clear_overrides();
  EXPECT_FALSE(p.try_call(p.address_of("exit"), std::vector<uint32_t>{5}));
  auto exits = p.calls(2);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].count, 2u);
  EXPECT_EQ(exits[0].args[0], 5u);
  EXPECT_EQ(p.exit_code(), 5);
  for (const auto& info : quoll::kernel::kCalls) {
    if (info.present()) {
      EXPECT_TRUE(covered.count(info.number)) << "no case issues call " << info.number;
    }
  }
}


// A call answered inside the run (process id) in an endless loop, the only
// thread, so no quantum ends it: Ctrl-C still reaches the process (the
// first raises signal 2, the second ends it), as between exits.
TEST(KernelCalls, CtrlCEndsALoopOfCallsAnsweredInsideTheRun) {
  GuestProcess p = GuestProcess::with_ulib();
  p.machine().dispatcher().set_recording(false);
  uint32_t at = p.code(std::vector<uint8_t>(16, 0xCC));
  // L: push 53; call int52_gate; add esp, 4; jmp L
  std::vector<uint8_t> c = {0x6A, 0x35, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x04, 0xEB, 0xF4};
  uint32_t rel = p.address_of("int52_gate") - (at + 7);
  std::memcpy(&c[3], &rel, 4);
  p.write(at, c);
  std::atomic<bool> done{false};
  std::thread ctrl_c([&] {
    while (!done.load()) {
      p.machine().interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::optional<uint32_t> r = p.try_call(at, {});
  done = true;
  ctrl_c.join();
  EXPECT_FALSE(r) << "the loop never returns";
  EXPECT_TRUE(p.process().exited);
  EXPECT_EQ(p.process().exit_code, 130);
}

}  // namespace
