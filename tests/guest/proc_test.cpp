// Process, thread, memory and delay calls of ulib.mod, and the stand-in's
// answers to them: what reaches the kernel, in which order, and what comes
// back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness/guest_process.h"

#define QUOLL_PROC_RECORDS_ONLY
#include <quoll/proc.h>

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

// Guest results arrive as unsigned words; this turns 0xFFFFFFFF back into -1 for comparison.
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
// The reverse of s32, so that -1 can stand in a list of argument words as 0xFFFFFFFF.
uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }

// Answers call `number` with `value` and records nothing else.
void answer(GuestProcess& p, int number, int32_t value) {
  // The handler outlives this function, so it captures the value by copy.
  p.override_call(number, [value](Call&) { return std::optional<CallResult>(CallResult::of(value)); });
}

// Every thin wrapper: its kernel call, gate and argument words, and the
// kernel's answer returned unchanged.
TEST(Proc, WrappersPassArgumentsAndResultUnchanged) {
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    int number;
    int gate;
    std::vector<uint32_t> words;  // what reaches the kernel after the number
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t alias = p.str("worker"), code = p.alloc(4), file = p.str("/bin/x.exe");
  uint32_t argv = p.alloc(8), envp = p.alloc(8);
  // Zero arguments for remove_thread and malloc must reach the kernel too, as the wrappers do not
  // filter them. get_cur_thread_id takes nothing from its caller yet sends one zero word.
  const Case cases[] = {
      {"find_pid", {alias}, 69, 0x52, {alias}},
      {"remove_thread", {5}, 10, 0x52, {5}},
      {"remove_thread", {0}, 10, 0x52, {0}},
      {"set_thread_alias", {5, alias}, 51, 0x52, {5, alias}},
      {"set_process_alias", {6, alias}, 52, 0x52, {6, alias}},
      {"set_fg_tid", {9}, 50, 0x52, {9}},
      {"set_fg_proc", {9}, 36, 0x52, {9}},
      {"get_cur_thread_id", {}, 11, 0x50, {0}},
      {"get_cur_process_id", {}, 53, 0x52, {}},
      {"alloc_process_snapshot", {}, 56, 0x52, {}},
      {"malloc", {100}, 7, 0x50, {100}},
      {"malloc", {0}, 7, 0x50, {0}},
      {"delay", {30}, 25, 0x50, {30}},
      {"wait", {code}, 44, 0x52, {code}},
      {"waitpid", {w(-1), code}, 45, 0x52, {w(-1), code}},
      {"waittid", {12, code}, 55, 0x52, {12, code}},
      {"execve", {file, argv, envp}, 46, 0x52, {file, argv, envp}},
      {"kx_cpu_usage", {1}, 70, 0x52, {1}},
  };
  for (const Case& c : cases) {
    // A positive and a negative answer together catch a wrapper that returns a constant or alters
    // error codes.
    for (int32_t answer_value : {0x4321, -7}) {
      answer(p, c.number, answer_value);
      // The trace accumulates across calls, so it is emptied just before the one being measured.
      p.clear_trace();
      EXPECT_EQ(s32(p.call(c.fn, std::span<const uint32_t>(c.args))), answer_value) << c.fn;
      auto calls = p.calls(static_cast<uint32_t>(c.number));
      ASSERT_EQ(calls.size(), 1u) << c.fn;
      // The list above is filtered by call number; the size of the whole trace shows that no other
      // kernel call was made.
      EXPECT_EQ(p.trace().size(), 1u) << c.fn << " makes one kernel call";
      EXPECT_EQ(calls[0].gate, c.gate) << c.fn;
      // At this gate the count includes the call number, so find_pid with its one argument counts
      // 2. For gate 0x50 only the words themselves are compared.
      if (c.gate == 0x52) {
        EXPECT_EQ(calls[0].count, c.words.size() + 1) << c.fn;
      }
      for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(calls[0].args[i], c.words[i]) << c.fn << " word " << i;
    }
    p.clear_overrides();
  }
}

TEST(Proc, FreeAndSleepReachTheKernel) {
  GuestProcess p = GuestProcess::with_ulib();
  answer(p, 8, -1);
  answer(p, 25, 99);
  p.clear_trace();
  p.call("free", {0x12340});
  p.call("Sleep", {40});
  ASSERT_EQ(p.trace().size(), 2u);
  EXPECT_EQ(p.trace()[0].number, 8u);
  EXPECT_EQ(p.trace()[0].gate, 0x50);
  EXPECT_EQ(p.trace()[0].args[0], 0x12340u);
  // Sleep arrives as call 25, the same one that delay makes.
  EXPECT_EQ(p.trace()[1].number, 25u);
  EXPECT_EQ(p.trace()[1].gate, 0x50);
  EXPECT_EQ(p.trace()[1].args[0], 40u);
}

// The stack size goes first; a negative state becomes 3.
TEST(Proc, CreateThreadReordersItsArguments) {
  struct Case { int32_t state; uint32_t stack; int32_t sent_state; };
  // Both -1 and INT32_MIN become 3, while 0 stays 0 and 7 passes through, so only the sign is
  // tested and there is no upper limit at 3.
  const Case cases[] = {{1, 4096, 1}, {-1, 4096, 3}, {0, 8192, 0}, {INT32_MIN, 0, 3}, {7, 0x10000, 7}};
  GuestProcess p = GuestProcess::with_ulib();
  answer(p, 9, 0x77);
  // These are only recognisable words: the override answers call 9, so no thread starts at this
  // address.
  uint32_t fn = 0x80001000, param = 0xCAFE;
  for (const Case& c : cases) {
    p.clear_trace();
    EXPECT_EQ(p.call("create_thread", {fn, param, w(c.state), c.stack}), 0x77u) << "state " << c.state;
    auto calls = p.calls(9);
    ASSERT_EQ(calls.size(), 1u);
    // The call number and four arguments make five.
    EXPECT_EQ(calls[0].count, 5u);
    EXPECT_EQ(calls[0].args[0], c.stack) << "state " << c.state;
    EXPECT_EQ(calls[0].args[1], fn) << "state " << c.state;
    EXPECT_EQ(calls[0].args[2], param) << "state " << c.state;
    EXPECT_EQ(s32(calls[0].args[3]), c.sent_state) << "state " << c.state;
  }
}

// The kernel gets the stack pointer at the saved EDI, ESI and EBX (in that
// order upwards), and the caller keeps its registers.
TEST(Proc, ForkPassesTheStackWithTheSavedRegisters) {
  GuestProcess p = GuestProcess::with_ulib();
  std::vector<uint32_t> saved;
  p.override_call(43, [&](Call& c) {
    // The first argument is the stack pointer. The words are read while the call is in progress,
    // because the stack below the caller may be reused once fork returns.
    for (uint32_t i = 0; i < 3; ++i) saved.push_back(c.memory().read32(c.word(0) + 4 * i));
    return std::optional<CallResult>(CallResult::of(1234));
  });
  quoll::cpu::Regs in;
  // Each register gets its own pattern, so a swapped pair or a lost register shows up.
  in.ebx = 0xB0B0B0B0; in.esi = 0x51515151; in.edi = 0xD1D1D1D1; in.ebp = 0xBEBEBEBE;
  quoll::cpu::Regs out = p.call_with_regs("fork", {}, in);
  EXPECT_EQ(out.eax, 1234u);
  // Stops the test before the indexing below if the handler did not run exactly once.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0], in.edi);
  EXPECT_EQ(saved[1], in.esi);
  EXPECT_EQ(saved[2], in.ebx);
  EXPECT_EQ(out.ebx, in.ebx);
  EXPECT_EQ(out.esi, in.esi);
  EXPECT_EQ(out.edi, in.edi);
  EXPECT_EQ(out.ebp, in.ebp);
  auto calls = p.calls(43);
  ASSERT_EQ(calls.size(), 1u);
  // The call number and the stack pointer; the registers travel on the stack, not as arguments.
  EXPECT_EQ(calls[0].count, 2u);
}

TEST(Proc, CallocRefusesWithoutAKernelCall) {
  struct Case { int32_t size, count; };
  // The limit is the signed range: 46341 * 46341 is 2147488281, which is 4634 too many, and
  // 0x7FFFFFFF * 2 would still fit an unsigned word but is refused. The product of -2 and -2 is a
  // harmless-looking 4, so the sign of each factor has to be checked before multiplying.
  const Case cases[] = {{0, 10}, {10, -1}, {-1, 5}, {10, 0}, {0, 0}, {INT32_MIN, 1},
                        {0x10000, 0x8000},   // 2^31: one more than a signed 32-bit value holds
                        {46341, 46341}, {0x7FFFFFFF, 2}, {-2, -2}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    p.clear_trace();
    EXPECT_EQ(p.call("calloc", {w(c.size), w(c.count)}), 0u) << "calloc(" << c.size << ", " << c.count << ")";
    EXPECT_TRUE(p.trace().empty()) << "calloc(" << c.size << ", " << c.count << ") asks the kernel nothing";
  }
}

TEST(Proc, CallocZeroesExactlyTheProductElementSizeFirst) {
  struct Case { int32_t size, count; uint32_t bytes; };
  const Case cases[] = {{4, 3, 12}, {1, 1, 1}, {3, 4, 12}, {1000, 7, 7000},
                        {1, 0x7FFFFFFF, 0x7FFFFFFFu}, {0x7FFFFFFF, 1, 0x7FFFFFFFu}};  // the largest product
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    // The kernel's block is dirty scratch memory a little larger than asked.
    uint32_t bytes = c.bytes > 8000 ? 16 : c.bytes;
    // The eight extra bytes are a guard: they must still be 0xEE afterwards, and the 0xEE in front
    // of them must be gone.
    uint32_t block = p.alloc(bytes + 8, 0xEE);
    // Products above 8000 are not backed by real memory; the kernel refuses them, which still lets
    // the test check the size that was requested.
    if (c.bytes > 8000) answer(p, 7, 0); else answer(p, 7, s32(block));
    p.clear_trace();
    uint32_t r = p.call("calloc", {w(c.size), w(c.count)});
    auto calls = p.calls(7);
    ASSERT_EQ(calls.size(), 1u) << "calloc(" << c.size << ", " << c.count << ")";
    EXPECT_EQ(calls[0].args[0], c.bytes) << "calloc(" << c.size << ", " << c.count << ")";
    if (c.bytes > 8000) {
      EXPECT_EQ(r, 0u) << "a refused malloc gives null";
      // With a null result there is no block to inspect.
      continue;
    }
    EXPECT_EQ(r, block);
    // The expected image is the zeroed product followed by the untouched guard, so a single
    // comparison catches both a short fill and an overrun.
    std::vector<uint8_t> want(c.bytes, 0);
    want.insert(want.end(), 8, 0xEE);
    EXPECT_EQ(p.read(block, c.bytes + 8), want) << "calloc(" << c.size << ", " << c.count << ")";
  }
}

TEST(Proc, CallocFromTheHeap) {
  GuestProcess p = GuestProcess::with_ulib();
  // Leave a dirty block behind for calloc to reuse.
  uint32_t dirty = p.call("malloc", {64});
  ASSERT_NE(dirty, 0u);
  p.write(dirty, std::vector<uint8_t>(64, 0xAB));
  p.call("free", {dirty});
  uint32_t z = p.call("calloc", {16, 4});
  ASSERT_NE(z, 0u);
  EXPECT_EQ(p.read(z, 64), std::vector<uint8_t>(64, 0));
}

TEST(Proc, FreeProcessSnapshot) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  EXPECT_EQ(p.call("free_process_snapshot", {0}), 0u);
  EXPECT_TRUE(p.trace().empty()) << "null is not handed to the kernel";
  // The failing answer shows that the wrapper ignores the kernel's result, and it keeps the
  // invented address 0x4560 away from the heap.
  answer(p, 8, -1);
  EXPECT_EQ(p.call("free_process_snapshot", {0x4560}), 0u) << "0 whatever the kernel answers";
  auto frees = p.calls(8);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args[0], 0x4560u);
}

// Each draw returns a wide number but stores only its low 16 bits as the next state. From load,
// the draw 0x477F0974 leaves 0x0974, and the second draw is made from that.
TEST(Proc, RandCarriesSixteenBitsOfState) {
  struct Case { const char* name; bool seeded; uint32_t seed; std::vector<uint32_t> draws; std::vector<uint32_t> states; };
  const Case cases[] = {
      {"from load", false, 0, {0x477F0974, 0x53728BCF, 0x3E0F5BD2}, {0x0974, 0x8BCF, 0x5BD2}},
      {"srand(0)", true, 0, {65531, 0x2403D09E}, {65531, 0xD09E}},
      {"srand(0xFFFFFFFF)", true, 0xFFFFFFFF, {0x3882F682, 0x6B1C156D}, {0xF682, 0x156D}},
      {"srand(0x12345)", true, 0x12345, {0x09BE1898, 0x43B9F7D3}, {0x1898, 0xF7D3}},
  };
  for (const Case& c : cases) {
    // A new process per row restores the state of 1 that the first row relies on and keeps draws
    // from leaking between rows.
    GuestProcess p = GuestProcess::with_ulib();
    uint32_t state = p.address_of("dwRandSeed");
    if (c.seeded) {
      p.call("srand", {c.seed});
      EXPECT_EQ(p.u32(state), c.seed) << c.name << ": srand keeps all 32 bits";
    } else {
      EXPECT_EQ(p.u32(state), 1u) << "the state starts at 1";
    }
    for (size_t i = 0; i < c.draws.size(); ++i) {
      EXPECT_EQ(p.call("rand", {}), c.draws[i]) << c.name << " draw " << i;
      EXPECT_EQ(p.u32(state), c.states[i]) << c.name << " state after draw " << i;
    }
  }
}

TEST(Proc, Abs) {
  struct Case { int32_t in, want; };
  // INT32_MIN has no positive counterpart in 32 bits, so negating 0x80000000 gives the same word
  // and the result stays negative.
  const Case cases[] = {{-5, 5}, {5, 5}, {0, 0}, {-1, 1}, {INT32_MAX, INT32_MAX}, {-INT32_MAX, INT32_MAX},
                        {INT32_MIN, INT32_MIN}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) EXPECT_EQ(s32(p.call("abs", {w(c.in)})), c.want) << "abs(" << c.in << ")";
}

// --- the stand-in's side ---

TEST(Proc, DelayRunsOnTheVirtualClock) {
  struct Case { uint32_t ms; };
  const Case cases[] = {{0}, {1}, {250}, {60000}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint64_t before = p.machine().now_ms();
    EXPECT_EQ(p.call("delay", {c.ms}), 0u) << "delay(" << c.ms << ")";
    // The clock runs on from row to row, so the difference is compared. It must match exactly:
    // delay(0) adds nothing and delay(60000) adds 60000.
    EXPECT_EQ(p.machine().now_ms() - before, c.ms) << "delay(" << c.ms << ")";
  }
  uint64_t before = p.machine().now_ms();
  p.call("Sleep", {75});
  EXPECT_EQ(p.machine().now_ms() - before, 75u) << "Sleep is delay";
}

TEST(Proc, GetCurrentIds) {
  GuestProcess p = GuestProcess::with_ulib();
  EXPECT_EQ(p.call("get_cur_thread_id", {}), p.main_thread().tid);
  EXPECT_EQ(p.call("get_cur_process_id", {}), p.process().pid);
}

TEST(Proc, AliasesAndFindPid) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t tid = p.main_thread().tid, pid = p.process().pid;
  struct Case { const char* fn; uint32_t id; std::string alias; int32_t want; };
  // The rows run in order on one process and each success replaces the alias before it. Id 0 means
  // the caller. The longest accepted alias has 31 characters.
  const Case cases[] = {
      {"set_thread_alias", 0, "main", 0},
      {"set_thread_alias", tid, "worker", 0},
      {"set_thread_alias", tid, std::string(31, 'n'), 0},
      {"set_thread_alias", tid, std::string(32, 'n'), -1},   // longer than an alias may be
      {"set_thread_alias", 0x7FFF0000, "ghost", -1},          // no such thread
      {"set_process_alias", tid, "shell", 0},                 // named by one of its threads
      {"set_process_alias", pid, "shell2", 0},                // or by its own id
      {"set_process_alias", 0x7FFF0000, "ghost", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s32(p.call(c.fn, {c.id, p.str(c.alias)})), c.want) << c.fn << "(" << c.id << ", \"" << c.alias << "\")";
  // The 32-character alias and the unknown thread were refused after this one was set, so a
  // refusal must leave the old alias in place.
  EXPECT_EQ(p.main_thread().alias, std::string(31, 'n'));
  EXPECT_EQ(p.process().alias, "shell2");
  // The lookup gives the process id, although the alias was first set through a thread id.
  EXPECT_EQ(p.call("find_pid", {p.str("shell2")}), pid);
  EXPECT_EQ(s32(p.call("find_pid", {p.str("shell")})), -1) << "the alias was replaced";
  EXPECT_EQ(s32(p.call("find_pid", {p.str("")})), -1) << "the empty alias names nothing";
  EXPECT_EQ(s32(p.call("set_fg_tid", {tid})), 0);
  EXPECT_EQ(s32(p.call("set_fg_tid", {0x7FFF0000})), -1);
  EXPECT_EQ(s32(p.call("kx_cpu_usage", {0})), 0);
}

TEST(Proc, SnapshotListsProcessesAndThreads) {
  GuestProcess p = GuestProcess::with_ulib();
  p.call("set_thread_alias", {0, p.str("main-thread")});
  p.call("set_process_alias", {0, p.str("probe")});
  // Counted before the snapshot is taken, so that the last check can tell whether its block was
  // returned.
  size_t blocks_before = p.process().heap->live_blocks();
  uint32_t snap = p.call("alloc_process_snapshot", {});
  ASSERT_NE(snap, 0u);

  auto head_bytes = p.read(snap, sizeof(PROCESS_SNAPSHOT));
  PROCESS_SNAPSHOT head;
  // Guest memory is read as raw bytes, then copied into a host record; this relies on the record
  // having the same layout on both sides.
  std::memcpy(&head, head_bytes.data(), sizeof head);
  EXPECT_EQ(head.nProcessCount, 1u);
  EXPECT_EQ(head.nThreadCount, 1u);
  // The block holds the header, then the process records, then the thread records. With one
  // process, the threads start one header and one process record in.
  EXPECT_EQ(head.dwThreadOffset, sizeof(PROCESS_SNAPSHOT) + sizeof(SNAPSHOT_PROCESS));
  EXPECT_EQ(head.dwSize, head.dwThreadOffset + sizeof(SNAPSHOT_THREAD));
  // The heap may give more than was asked for, so the block only has to be large enough.
  EXPECT_GE(*p.process().heap->block_size(snap), head.dwSize);

  SNAPSHOT_PROCESS pr;
  auto pr_bytes = p.read(snap + sizeof head, sizeof pr);
  std::memcpy(&pr, pr_bytes.data(), sizeof pr);
  EXPECT_EQ(pr.dwPID, p.process().pid);
  EXPECT_EQ(pr.dwParentPID, 0u);
  EXPECT_EQ(pr.nThreadCount, 1u);
  // An index into the thread records, not an offset in bytes; this process's threads begin at the
  // first record.
  EXPECT_EQ(pr.nFirstThread, 0u);
  EXPECT_STREQ(pr.szAlias, "probe");
  EXPECT_EQ(std::string(pr.szName), p.process().name);

  SNAPSHOT_THREAD tr;
  // The thread record is found through the offset in the header, so this also proves that the
  // offset points at real data.
  auto tr_bytes = p.read(snap + head.dwThreadOffset, sizeof tr);
  std::memcpy(&tr, tr_bytes.data(), sizeof tr);
  EXPECT_EQ(tr.dwTID, p.main_thread().tid);
  EXPECT_EQ(tr.dwPID, p.process().pid);
  EXPECT_EQ(tr.nState, SNAPSHOT_RUNNABLE) << "the caller is running";
  EXPECT_EQ(tr.dwReserved, 0u);
  EXPECT_STREQ(tr.szAlias, "main-thread");

  EXPECT_EQ(p.call("free_process_snapshot", {snap}), 0u);
  EXPECT_EQ(p.process().heap->live_blocks(), blocks_before) << "the block goes back to the heap";
}

}  // namespace
