// Semaphores, events and shared memory: the library's wrappers (what reaches
// the kernel) and the stand-in kernel's objects behind them, with waits on
// the virtual clock, several threads and two processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_builder.h"
#include "harness/guest_process.h"
#include "kernel/ipc.h"

using quoll::harness::GuestProcess;
using quoll::kernel::CallResult;
using quoll::kernel::Process;
using quoll::kernel::Thread;
using quoll::kernel::ThreadState;
using quoll::testing::Arg;
using quoll::testing::Code;

namespace {

// Guest results come back as unsigned words, so an error of -1 arrives as 0xFFFFFFFF. Read as
// signed, it can be compared with -1, and "> 0" then rejects errors as well as zero.
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
// The other direction, for passing negative arguments: w(-1) hands 0xFFFFFFFF to the guest.
uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }
// As a wait_event time-out this sets no limit: the wait ends only through a raise or an error. A
// test that uses it hangs if neither comes.
constexpr uint32_t kForever = 0xFFFFFFFFu;

// A log of words in guest memory: a cursor word and the entries.
struct Log {
  uint32_t cursor = 0, base = 0;
  // The cursor starts at base, so a fresh log is empty. Nothing here stops guest code from writing
  // past the n words, so n must cover all the entries a test makes.
  Log(GuestProcess& p, uint32_t n = 256) : cursor(p.alloc(4)), base(p.alloc(4 * n)) { p.set_u32(cursor, base); }
  std::vector<uint32_t> entries(GuestProcess& p) const {
    std::vector<uint32_t> r;
    // The cursor holds the address just after the last entry: with base 0x1000 and three entries
    // it is 0x100C, and the loop reads 0x1000, 0x1004 and 0x1008.
    for (uint32_t a = base; a < p.u32(cursor); a += 4) r.push_back(p.u32(a));
    return r;
  }
};

// A thread of the process started through the library, running `code`.
uint32_t start_thread(GuestProcess& p, Code& code) {
  // The closing return is added to the caller's own Code object, so pass each Code in unfinished
  // and only once.
  uint32_t f = p.code(code.ret().bytes());
  uint32_t tid = p.call("create_thread", {f, 0, 3, 0x10000});
  // This can't be an ASSERT, because gtest's fatal checks need a function returning void. After a
  // failure the bad id still goes back to the caller.
  EXPECT_GT(s32(tid), 0) << "create_thread";
  return tid;
}

// On success waittid returns the id it was given. The exit code is written to the guest cell but
// not checked, so this only makes sure that the thread has ended.
void wait_thread(GuestProcess& p, uint32_t tid) {
  uint32_t code = p.alloc(4);
  EXPECT_EQ(p.call("waittid", {tid, code}), tid) << "waittid " << tid;
}

// The harness keeps the first process's main thread at the start of main;
// while a second process is loaded it must not run on into main.
template <typename F>
void with_main_held(GuestProcess& p, F f) {
  Thread& t = p.main_thread();
  // The thread must be runnable on entry, since it is set to Runnable afterwards whatever it was
  // before. f has to return normally, or the thread stays blocked.
  t.state = ThreadState::Blocked;
  // An empty result means the wait is not over, so the thread stays blocked however often the
  // condition is asked.
  t.wait = []() -> std::optional<int32_t> { return std::nullopt; };
  f();
  t.state = ThreadState::Runnable;
  t.wait = nullptr;
}

// A second process of the harness program in the same machine. Its work is
// code of the test, run as its one thread; it ends when that returns.
struct Second {
  Process* proc = nullptr;
  uint32_t scratch = 0, used = 0;
  // Hands out the scratch block from the front, rounded up to 16 bytes: alloc(4) moves used from 0
  // to 16, and a following alloc(17) moves it to 48. Nothing is given back or checked against the
  // block's end, so a test's code, strings and cells must fit together in its 64 KiB.
  uint32_t alloc(uint32_t n) {
    uint32_t a = scratch + used;
    used += (n + 15) & ~15u;
    return a;
  }
  // Code for the second process must take its function addresses from here and not from the first
  // process's address_of. The name has to exist, as the lookup result is dereferenced unchecked.
  uint32_t fn(const char* name) const { return *proc->resolve_any(name); }
  uint32_t str(const std::string& s) {
    uint32_t a = alloc(static_cast<uint32_t>(s.size() + 1));
    // Writes size + 1 bytes so that the terminating zero goes along.
    proc->memory->write(a, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1));
    return a;
  }
};

Second spawn_second(GuestProcess& p) {
  Second s;
  with_main_held(p, [&] {
    quoll::kernel::ExecParams params;
    params.argv = {"harness.exe"};
    s.proc = &p.machine().spawn(quoll::harness::build_sdk_lib_dir() + "/harness.exe", params);
  });
  // The block is writable and executable because run_in puts the code into the same scratch memory
  // that holds the test's strings and result cells.
  s.scratch = *s.proc->memory->allocate(1u << 16, quoll::cpu::kRWX, "test scratch");
  return s;
}

// Only sets the thread up. The code runs later, when the first process makes a call that lets the
// machine go on, such as delay or a blocking wait, so look at results only after one.
void run_in(GuestProcess& p, Second& s, Code& code) {
  const auto& b = code.ret().bytes();
  uint32_t at = s.alloc(static_cast<uint32_t>(b.size()));
  s.proc->memory->write(at, b);
  // The trap address is the one word handed to the new thread, which gives the closing ret() an
  // address to return to.
  uint32_t trap = s.proc->trap_address;
  p.machine().create_thread(*s.proc, at, 0x10000, std::span<const uint32_t>(&trap, 1));
  // The program's own thread has nothing to do: the test's code is the work.
  Thread& first = *s.proc->threads.front();
  // The new thread is created before this one is ended, so the process is never without a live
  // thread before the test's code has run. The state check keeps a thread that has already exited
  // from being ended twice.
  if (first.state != ThreadState::Exited) p.machine().end_thread(first, 0);
}

// ---------------------------------------------------------------- wrappers

TEST(SemEventShmWrappers, PassTheirArgumentsInOrderAndReturnTheKernelsResult) {
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    uint32_t number;
  };
  // The handles and addresses need not exist, because the overrides below answer in place of the
  // kernel. The event handles must not be 0, though: those wrappers refuse 0 themselves and would
  // make no call.
  const Case cases[] = {
      {"sem_create", {0x1000, 5, 2}, 27},   {"sem_open", {0x1000}, 28},
      {"sem_close", {7}, 29},               {"sem_post", {7, 3}, 30},
      {"sem_wait", {7}, 31},                {"create_event", {0x1000}, 65},
      {"close_event", {9}, 66},             {"wait_event", {9, 250}, 67},
      {"inc_event", {9}, 68},               {"shmem_create", {0x1000, 4096}, 12},
      {"shmem_close", {3}, 13},             {"shmem_attach", {3, 0x2000}, 14},
      {"shmem_detach", {3, 0x80010000}, 15}, {"shmem_find", {0x1000}, 16},
      {"shmem_lock", {3}, 17},              {"shmem_unlock", {3}, 18},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    // Each call number gets its own answer, for example 0x5000 + 27 = 0x501B for sem_create, so a
    // wrapper that returned a fixed status or called the wrong number would show. The number is
    // captured by value and stays valid whenever the override runs.
    p.override_call(static_cast<int>(c.number), [n = c.number](quoll::kernel::Call&) {
      return std::optional<CallResult>(CallResult::of(static_cast<int32_t>(0x5000 + n)));
    });
    // Emptied for each row, so the counts below cover this one call alone.
    p.clear_trace();
    uint32_t r = p.call(c.fn, std::span<const uint32_t>(c.args));
    EXPECT_EQ(r, 0x5000 + c.number) << c.fn << ": the kernel's result unchanged";
    auto calls = p.calls(c.number);
    ASSERT_EQ(calls.size(), 1u) << c.fn;
    EXPECT_EQ(calls[0].gate, 0x52) << c.fn;
    // The count is one higher than the number of arguments, while args[] starts at the first
    // argument: sem_post(7, 3) gives count 3, args[0] = 7 and args[1] = 3.
    EXPECT_EQ(calls[0].count, c.args.size() + 1) << c.fn;
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(calls[0].args[i], c.args[i]) << c.fn << " argument " << i;
    // The check by number above would miss an extra call with a different number; the whole trace
    // shows it.
    EXPECT_EQ(p.trace().size(), 1u) << c.fn << " makes one kernel call";
  }
}

TEST(EventWrappers, HandleZeroIsRefusedWithoutAKernelCall) {
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
  };
  const Case cases[] = {{"close_event", {0}}, {"wait_event", {0, 100}}, {"inc_event", {0}}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    p.clear_trace();
    EXPECT_EQ(s32(p.call(c.fn, std::span<const uint32_t>(c.args))), -1) << c.fn;
    // The empty trace shows that the -1 came from the wrapper itself, since a refusal by the
    // kernel would return the same value.
    EXPECT_TRUE(p.trace().empty()) << c.fn << " reached the kernel";
  }
}

// Unlike the event wrappers, sem_close does not test for 0: the call appears in the trace with its
// argument, and the -1 is the kernel's answer.
TEST(SemWrappers, HandleZeroGoesToTheKernel) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  EXPECT_EQ(s32(p.call("sem_close", {0})), -1) << "the kernel has no handle 0";
  auto calls = p.calls(29);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], 0u);
}

// ---------------------------------------------------------------- semaphores

TEST(Sem, CountsBetweenZeroAndItsMaximum) {
  GuestProcess p = GuestProcess::with_ulib();
  // The arguments are name, maximum, initial count: here at most 3, starting at 1.
  uint32_t h = p.call("sem_create", {p.str("count"), 3, 1});
  ASSERT_GT(s32(h), 0);
  struct Step {
    const char* fn;
    uint32_t arg;
    int32_t want;
    const char* why;
  };
  // The steps build on each other and must stay in this order. The count runs 1, 0, 2, 2 (refused,
  // unchanged), 3, 3 (refused), 2, 1, 0. One more sem_wait at the end would block with nobody left
  // to post.
  const Step steps[] = {
      {"sem_wait", 0, 0, "the initial count is 1"},
      {"sem_post", 2, 0, "0 + 2 <= 3"},
      {"sem_post", 2, -1, "2 + 2 > 3: refused"},
      {"sem_post", 0, 0, "0 posts one: 3"},
      {"sem_post", 1, -1, "already at 3"},
      {"sem_wait", 0, 0, "3 -> 2"},
      {"sem_wait", 0, 0, "2 -> 1"},
      {"sem_wait", 0, 0, "1 -> 0"},
  };
  uint64_t t0 = p.machine().now_ms();
  for (const Step& s : steps) {
    // sem_wait takes only the handle, so arg is left out for it and serves only the failure
    // message.
    uint32_t r = std::string(s.fn) == "sem_wait" ? p.call(s.fn, {h}) : p.call(s.fn, {h, s.arg});
    EXPECT_EQ(s32(r), s.want) << s.fn << "(" << s.arg << "): " << s.why;
  }
  EXPECT_EQ(p.machine().now_ms(), t0) << "no wait had to block";
}

TEST(Sem, CreateRefusesBadCountsAndNames) {
  GuestProcess p = GuestProcess::with_ulib();
  // This handle stays open for the whole test, which keeps the name in use for the "taken" row
  // below.
  ASSERT_GT(s32(p.call("sem_create", {p.str("taken"), 1, 0})), 0);
  struct Case {
    uint32_t name;
    int32_t max;
    int32_t initial;
    const char* why;
  };
  const Case cases[] = {
      {p.str("a"), 0, 0, "maximum 0"},
      {p.str("b"), -1, 0, "negative maximum"},
      {p.str("c"), 3, 4, "initial count above the maximum"},
      {p.str("d"), 3, -1, "negative initial count"},
      {p.str("taken"), 1, 0, "name in use"},
      {p.str(std::string(256, 'n')), 1, 0, "name of 256 characters"},
      {0x10, 1, 0, "name at an unmapped address"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s32(p.call("sem_create", {c.name, w(c.max), w(c.initial)})), -1) << c.why;
  // The counterpart of the 256-character row: together they fix the limit at exactly 255
  // characters without the terminating zero.
  EXPECT_GT(s32(p.call("sem_create", {p.str(std::string(255, 'n')), 1, 0})), 0) << "255 characters";
  // An empty name is not entered as a name, so the second creation does not collide the way
  // "taken" did.
  EXPECT_GT(s32(p.call("sem_create", {p.str(""), 1, 0})), 0) << "unnamed";
  EXPECT_GT(s32(p.call("sem_create", {p.str(""), 1, 0})), 0) << "a second unnamed one";
}

TEST(Sem, OpenFindsTheSemaphoreUntilItsLastHandleCloses) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t name = p.str("shared");
  // Each open adds a handle to the same object, and the name lives as long as one of them: h1
  // closes while h2 is open, h3 is opened by name, and only closing both h2 and h3 frees the name.
  uint32_t h1 = p.call("sem_create", {name, 1, 0});
  uint32_t h2 = p.call("sem_open", {name});
  ASSERT_GT(s32(h1), 0);
  ASSERT_GT(s32(h2), 0);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(s32(p.call("sem_post", {h2, 1})), 0);
  uint64_t t0 = p.machine().now_ms();
  EXPECT_EQ(s32(p.call("sem_wait", {h1})), 0) << "the post through the other handle counts";
  EXPECT_EQ(p.machine().now_ms(), t0);
  EXPECT_EQ(s32(p.call("sem_close", {h1})), 0);
  uint32_t h3 = p.call("sem_open", {name});
  EXPECT_GT(s32(h3), 0) << "still open through h2";
  EXPECT_EQ(s32(p.call("sem_close", {h2})), 0);
  EXPECT_EQ(s32(p.call("sem_close", {h3})), 0);
  EXPECT_EQ(s32(p.call("sem_open", {name})), -1) << "gone with its last handle";
  EXPECT_EQ(s32(p.call("sem_open", {p.str("")})), -1) << "unnamed semaphores are not found";
  EXPECT_GT(s32(p.call("sem_create", {name, 1, 0})), 0) << "the name is free again";
}

TEST(Sem, WrongHandlesAreErrors) {
  GuestProcess p = GuestProcess::with_ulib();
  // One semaphore, one event and one closed handle: the table mixes them to show that a handle is
  // checked for its kind as well as for being open.
  uint32_t sem = p.call("sem_create", {p.str("s"), 1, 1});
  uint32_t ev = p.call("create_event", {p.str("e")});
  uint32_t closed = p.call("sem_create", {p.str("c"), 1, 1});
  ASSERT_EQ(s32(p.call("sem_close", {closed})), 0);
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    const char* why;
  };
  const Case cases[] = {
      {"sem_wait", {12345}, "never issued"},
      {"sem_post", {12345, 1}, "never issued"},
      {"sem_close", {12345}, "never issued"},
      {"sem_wait", {ev}, "an event handle"},
      {"sem_post", {ev, 1}, "an event handle"},
      {"sem_close", {ev}, "an event handle"},
      {"sem_wait", {closed}, "closed"},
      {"sem_close", {closed}, "closed twice"},
      {"wait_event", {sem, 0}, "a semaphore handle as event"},
      {"inc_event", {sem}, "a semaphore handle as event"},
  };
  // The waits in this table must fail at once. A sem_wait that blocked on a bad handle would never
  // return here, as no other thread exists to post.
  for (const Case& c : cases) EXPECT_EQ(s32(p.call(c.fn, std::span<const uint32_t>(c.args))), -1) << c.fn << ": " << c.why;
  EXPECT_EQ(s32(p.call("sem_wait", {sem})), 0) << "the good handles still work";
  // The result 1 is a time-out: the refused calls on this handle did not raise the event.
  EXPECT_EQ(s32(p.call("wait_event", {ev, 0})), 1);
}

TEST(Sem, WaitBlocksUntilAnotherThreadPosts) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t h = p.call("sem_create", {p.str("go"), 1, 0});
  Code poster;
  // The handle is built into the guest code as a constant, so the semaphore has to be created
  // before the code is put together.
  poster.call(p.address_of("delay"), {30}).call(p.address_of("sem_post"), {h, 1});
  uint32_t tid = start_thread(p, poster);
  uint64_t t0 = p.machine().now_ms();
  EXPECT_EQ(s32(p.call("sem_wait", {h})), 0);
  // An exact comparison works because the clock is virtual: the 30 ms of the poster's delay are
  // all that passes.
  EXPECT_EQ(p.machine().now_ms() - t0, 30u) << "the wait ended with the post";
  wait_thread(p, tid);
}

TEST(Sem, WaitersAreServedInTheOrderTheyCame) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t h = p.call("sem_create", {p.str("queue"), 1, 0});
  Log log(p);
  std::vector<uint32_t> tids;
  // Thread i begins to wait after 10 * (3 - i) ms: the last one started waits first.
  for (uint32_t i = 0; i < 3; ++i) {
    Code c;
    // Thread 0 starts to wait at 30 ms, thread 1 at 20 and thread 2 at 10. Each logs its number
    // only after its wait returns, so the log shows the order of waking.
    c.call(p.address_of("delay"), {10 * (3 - i)}).call(p.address_of("sem_wait"), {h}).mark(log.cursor, i);
    tids.push_back(start_thread(p, c));
  }
  // Longer than the longest delay of 30 ms, so all three threads are queued before the first post.
  p.call("delay", {50});
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s32(p.call("sem_post", {h, 1})), 0);
    // Lets the woken thread write its log entry before the next post. It also keeps the posts
    // apart: the maximum is 1, so a post on top of one not yet taken would be refused.
    p.call("delay", {5});
  }
  EXPECT_EQ(log.entries(p), (std::vector<uint32_t>{2, 1, 0}));
  for (uint32_t t : tids) wait_thread(p, t);
}

TEST(Sem, SixtyFourThreadsCountExactlyUnderTheSemaphore) {
  GuestProcess p = GuestProcess::with_ulib();
  // With maximum 1 and initial count 1 the semaphore works as a mutex that starts out free.
  uint32_t h = p.call("sem_create", {p.str("mutex"), 1, 1});
  uint32_t counter = p.alloc(4);
  constexpr uint32_t kThreads = 64, kRounds = 10;
  std::vector<uint32_t> tids;
  for (uint32_t i = 0; i < kThreads; ++i) {
    // The loop counter and the private copy are cells in shared guest memory, so each thread needs
    // its own pair; shared ones would mix the threads up.
    uint32_t loop = p.alloc(4), mine = p.alloc(4);
    // Read, wait a millisecond (other threads run), write back one more:
    // without the semaphore most increments would be lost.
    Code c;
    c.repeat(loop, kRounds, [&](Code& b) {
      b.call(p.address_of("sem_wait"), {h})
          .copy(counter, mine)
          .call(p.address_of("delay"), {1})
          .increment(mine)
          .copy(mine, counter)
          .call(p.address_of("sem_post"), {h, 1});
    });
    tids.push_back(start_thread(p, c));
  }
  for (uint32_t t : tids) wait_thread(p, t);
  // 64 threads of 10 rounds make 640. A single lost update would leave the counter lower.
  EXPECT_EQ(p.u32(counter), kThreads * kRounds);
}

TEST(Sem, ProducerAndConsumerThroughTwoSemaphores) {
  GuestProcess p = GuestProcess::with_ulib();
  constexpr uint32_t kSlots = 4, kItems = 40;
  // empty counts free slots and starts at 4, full counts items ready and starts at 0. The producer
  // waits on the first and posts the second, and the consumer does the reverse.
  uint32_t empty = p.call("sem_create", {p.str("empty"), kSlots, kSlots});
  uint32_t full = p.call("sem_create", {p.str("full"), kSlots, 0});
  // The items go into a plain array; the semaphores keep the producer at
  // most kSlots items ahead of the consumer.
  Log items(p, kItems), got(p, kItems), ahead(p, kItems);
  uint32_t taken = p.alloc(4), loop1 = p.alloc(4), loop2 = p.alloc(4), value = p.alloc(4);
  // The consumer's read position starts at the first item. The producer's write position is
  // items.cursor, so the difference of the two is the number of bytes not yet taken.
  p.set_u32(taken, items.base);
  Code producer;
  // The distance is logged after a slot is won but before the item is added. The item is stored
  // before full is posted; the other way round, the consumer could read a word not yet written.
  producer.repeat(loop1, kItems, [&](Code& b) {
    b.call(p.address_of("sem_wait"), {empty})
        .mark_difference(ahead.cursor, items.cursor, taken)
        .increment(value)
        .mark_word(items.cursor, value)
        .call(p.address_of("sem_post"), {full, 1});
  });
  Code consumer;
  // empty is posted only after the item has been taken, so a slot never counts as free while its
  // item is still unread. The delay makes the consumer the slower side and drives the producer
  // into its limit.
  consumer.repeat(loop2, kItems, [&](Code& b) {
    b.call(p.address_of("sem_wait"), {full})
        .take(got.cursor, taken)
        .call(p.address_of("sem_post"), {empty, 1})
        .call(p.address_of("delay"), {3});
  });
  uint32_t c = start_thread(p, consumer), pr = start_thread(p, producer);
  wait_thread(p, pr);
  wait_thread(p, c);
  std::vector<uint32_t> want;
  for (uint32_t i = 1; i <= kItems; ++i) want.push_back(i);
  EXPECT_EQ(got.entries(p), want) << "every item once, in order";
  uint32_t most = 0;
  // The logged distances are in bytes, so 12 means three items. The most to expect is 3 and not 4,
  // as each entry is made before the producer adds its own item.
  for (uint32_t a : ahead.entries(p)) most = std::max(most, a / 4);
  EXPECT_EQ(most, kSlots - 1) << "the producer had to wait for free slots";
}

TEST(Sem, ForkedChildHoldsTheParentsHandles) {
  GuestProcess p = GuestProcess::with_ulib();
  // The maximum is 2 so that the parent's and the child's post both fit before anything is taken.
  uint32_t h = p.call("sem_create", {p.str("both"), 2, 0});
  uint32_t forked = p.alloc(4), posted = p.alloc(4);
  // A marker that sem_post cannot be expected to return, so a cell never written stands out from
  // both 0 and -1.
  p.set_u32(posted, 0xDEAD);
  // Both sides go on after fork and post through the same handle number.
  Code c;
  // After the fork each process writes to its own memory, so the same two addresses hold the
  // parent's results in one process and the child's in the other.
  c.call(p.address_of("fork"), {}).keep(forked).call(p.address_of("sem_post"), {h, 1}).keep(posted);
  ASSERT_TRUE(p.try_call(p.code(c.ret().bytes()), {}).has_value());
  uint32_t pid = p.u32(forked);
  ASSERT_GT(s32(pid), 0) << "the parent gets the child's id";
  EXPECT_EQ(s32(p.u32(posted)), 0);
  EXPECT_EQ(s32(p.call("sem_wait", {h})), 0);
  // The semaphore started at 0, so a second wait can succeed only if both sides posted to the same
  // object.
  EXPECT_EQ(s32(p.call("sem_wait", {h})), 0) << "the child posted too";
  Process* kid = p.machine().process(pid);
  ASSERT_NE(kid, nullptr);
  EXPECT_EQ(kid->memory->read32(forked), 0u) << "the child's side of fork";
  EXPECT_EQ(s32(kid->memory->read32(posted)), 0) << "the handle is valid in the child";
}

TEST(Sem, ObjectsGoWithTheProcessThatHeldThem) {
  GuestProcess p = GuestProcess::with_ulib();
  auto& st = quoll::kernel::ipc_state(p.machine());
  // Taken before the second process exists, so the later comparison shows just what that process
  // leaves behind.
  size_t before = st.live_objects();
  Second s = spawn_second(p);
  uint32_t slot = s.alloc(4);
  Code c;
  // The code closes nothing it opens, so any release has to come from the end of the process.
  c.call(s.fn("sem_create"), {s.str("theirs"), 1, 0})
      .call(s.fn("create_event"), {s.str("theirs")})
      .call(s.fn("shmem_create"), {s.str("theirs"), 8192})
      .keep(slot)
      .call(s.fn("shmem_attach"), {Arg::at(slot), slot})
      .call(s.fn("shmem_lock"), {Arg::at(slot)})
      .call(s.fn("snd_open"), {0, 0});
  run_in(p, s, c);
  // Gives the second process its turn to run its code and end; run_in alone has only prepared the
  // thread.
  p.call("delay", {1});
  ASSERT_TRUE(s.proc->exited);
  EXPECT_EQ(st.live_objects(), before) << "nothing of the ended process is left";
  EXPECT_EQ(s32(p.call("sem_open", {p.str("theirs")})), -1);
  EXPECT_EQ(s32(p.call("shmem_find", {p.str("theirs")})), -1);
  EXPECT_GT(s32(p.call("snd_open", {0, 0})), 0) << "the device is free again";
}

// ---------------------------------------------------------------- events

TEST(Event, WaitTimesOutOnTheVirtualClock) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t h = p.call("create_event", {p.str("tick")});
  ASSERT_GT(s32(h), 0);
  // wait_event returns 1 for a time-out and 0 for a raise it has taken. A time-out of 0 only looks
  // and leaves the clock alone, while 60000 takes a minute of virtual time only.
  for (uint32_t timeout : {0u, 1u, 250u, 60000u}) {
    uint64_t t0 = p.machine().now_ms();
    EXPECT_EQ(s32(p.call("wait_event", {h, timeout})), 1) << "time-out " << timeout;
    EXPECT_EQ(p.machine().now_ms() - t0, timeout) << "time-out " << timeout;
  }
}

TEST(Event, CountsRaisesNotYetTaken) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t h = p.call("create_event", {p.str("")});
  // The event counts instead of being just set or clear: two raises with nobody waiting satisfy
  // two later waits, and the third runs its full 100 ms.
  EXPECT_EQ(s32(p.call("inc_event", {h})), 0);
  EXPECT_EQ(s32(p.call("inc_event", {h})), 0);
  EXPECT_EQ(s32(p.call("wait_event", {h, 0})), 0) << "first raise";
  EXPECT_EQ(s32(p.call("wait_event", {h, 100})), 0) << "second raise";
  uint64_t t0 = p.machine().now_ms();
  EXPECT_EQ(s32(p.call("wait_event", {h, 100})), 1) << "none left";
  EXPECT_EQ(p.machine().now_ms() - t0, 100u);
}

TEST(Event, RaiseByAnotherThreadEndsTheWait) {
  struct Case {
    uint32_t timeout;
    uint32_t raise_at;
    int32_t want;
    uint64_t elapsed;
  };
  // The wait ends at whichever comes first. In the last row the time-out at 20 ms comes before the
  // raise at 70, so the result is 1 after 20 ms.
  const Case cases[] = {
      {1000, 40, 0, 40},
      {kForever, 70, 0, 70},
      {20, 70, 1, 20},
  };
  for (const Case& c : cases) {
    // A new process for each row keeps clock, names and raises of one row out of the next.
    GuestProcess p = GuestProcess::with_ulib();
    uint32_t h = p.call("create_event", {p.str("e")});
    Code raiser;
    raiser.call(p.address_of("delay"), {c.raise_at}).call(p.address_of("inc_event"), {h});
    uint32_t tid = start_thread(p, raiser);
    uint64_t t0 = p.machine().now_ms();
    EXPECT_EQ(s32(p.call("wait_event", {h, c.timeout})), c.want) << "time-out " << c.timeout << ", raise at " << c.raise_at;
    EXPECT_EQ(p.machine().now_ms() - t0, c.elapsed) << "time-out " << c.timeout << ", raise at " << c.raise_at;
    wait_thread(p, tid);
  }
}

TEST(Event, OneNameIsOneEvent) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t a = p.call("create_event", {p.str("same")});
  // Creating under a name in use gives a second handle to the same event, where sem_create refuses
  // it.
  uint32_t b = p.call("create_event", {p.str("same")});
  uint32_t u1 = p.call("create_event", {p.str("")});
  uint32_t u2 = p.call("create_event", {p.str("")});
  EXPECT_NE(a, b);
  p.call("inc_event", {a});
  EXPECT_EQ(s32(p.call("wait_event", {b, 0})), 0) << "raised through the other handle";
  p.call("inc_event", {u1});
  EXPECT_EQ(s32(p.call("wait_event", {u2, 0})), 1) << "unnamed events are separate";
  EXPECT_EQ(s32(p.call("create_event", {0x10})), -1) << "bad name pointer";
}

TEST(Event, WrongHandlesAreErrors) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t sem = p.call("sem_create", {p.str("s"), 1, 0});
  uint32_t ev = p.call("create_event", {p.str("e")});
  // Closed before the table runs, so the rows with ev test a handle that was once good. The row
  // that waits forever on it must fail at once, or the test would never end.
  EXPECT_EQ(s32(p.call("close_event", {ev})), 0);
  const std::vector<std::pair<const char*, std::vector<uint32_t>>> cases = {
      {"inc_event", {999}}, {"wait_event", {999, 0}}, {"close_event", {999}},
      {"close_event", {sem}}, {"inc_event", {ev}}, {"wait_event", {ev, kForever}},
      {"close_event", {ev}},
  };
  for (auto& [fn, args] : cases)
    EXPECT_EQ(s32(p.call(fn, std::span<const uint32_t>(args))), -1) << fn << "(" << args[0] << ")";
}

TEST(Event, WaitEndsWithAnErrorWhenItsHandleIsClosed) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t h = p.call("create_event", {p.str("doomed")});
  Code closer;
  closer.call(p.address_of("delay"), {20}).call(p.address_of("close_event"), {h});
  uint32_t tid = start_thread(p, closer);
  // With no time limit and no thread to raise the event, only the close after 20 ms can end this
  // wait.
  EXPECT_EQ(s32(p.call("wait_event", {h, kForever})), -1);
  wait_thread(p, tid);
}

// ---------------------------------------------------------------- shared memory

TEST(Shm, TwoProcessesSeeTheSameBytes) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t id = p.call("shmem_create", {p.str("board"), 4096});
  uint32_t here = p.alloc(4);
  // shmem_attach writes the window's address into the cell, so here is a pointer to a pointer:
  // p.u32(here) is the window and p.u32(p.u32(here)) its first word.
  ASSERT_EQ(s32(p.call("shmem_attach", {id, here})), 0);
  uint32_t ready = p.call("sem_create", {p.str("ready"), 1, 0});
  // Written before the second process exists, so what it reads at offset 8 must have come through
  // the shared block.
  p.set_u32(p.u32(here) + 8, 0x1234);

  Second s = spawn_second(p);
  uint32_t theirs = s.alloc(4), where = s.alloc(4), seen = s.alloc(4), post = s.alloc(4), foreign = s.alloc(4);
  Code c;
  // The post with the first process's handle number comes before sem_open on purpose: at that
  // point this process has opened no semaphore, so the number can't happen to match one of its
  // own. The store into the block comes before the good post, so the waiting side finds it in
  // place.
  c.call(s.fn("shmem_find"), {s.str("board")})
      .keep(theirs)
      .call(s.fn("shmem_attach"), {Arg::at(theirs), where})
      .call(s.fn("sem_post"), {ready, 1})  // the first process's handle means nothing here
      .keep(foreign)
      .call(s.fn("sem_open"), {s.str("ready")})
      .keep(post)
      .load_through(where, 8, seen)
      .store_through(where, 0, 0xC0FFEE)
      .call(s.fn("sem_post"), {Arg::at(post), 1});
  run_in(p, s, c);
  // This wait also lets the second process run. Once it returns, the cells and the block can be
  // checked, as all of them are written before the post.
  EXPECT_EQ(s32(p.call("sem_wait", {ready})), 0) << "the second process posted";
  EXPECT_EQ(p.u32(p.u32(here)), 0xC0FFEEu) << "its write is seen here";
  EXPECT_EQ(s.proc->memory->read32(seen), 0x1234u) << "our write was seen there";
  EXPECT_EQ(s32(s.proc->memory->read32(foreign)), -1) << "handles are per process";
  uint32_t window = s.proc->memory->read32(where);
  const quoll::kernel::Region* r = s.proc->memory->find(window);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->base, window);
  EXPECT_EQ(r->size, 4096u);
}

TEST(Shm, LockExcludesAnotherProcess) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t id = p.call("shmem_create", {p.str("locked"), 100});
  ASSERT_EQ(s32(p.call("shmem_lock", {id})), 0);
  Second s = spawn_second(p);
  uint32_t theirs = s.alloc(4), locked = s.alloc(4), unlocked = s.alloc(4);
  // Neither 0 nor -1, so the cell tells a lock call that has not returned from one that succeeded
  // or failed.
  s.proc->memory->write32(locked, 0xDEAD);
  Code c;
  c.call(s.fn("shmem_find"), {s.str("locked")})
      .keep(theirs)
      .call(s.fn("shmem_lock"), {Arg::at(theirs)})
      .keep(locked)
      .call(s.fn("shmem_unlock"), {Arg::at(theirs)})
      .keep(unlocked);
  run_in(p, s, c);
  // Enough time for the second process to reach the lock. It must then still be blocked there,
  // with its cell untouched.
  p.call("delay", {50});
  EXPECT_EQ(s.proc->memory->read32(locked), 0xDEADu) << "still waiting for the lock";
  EXPECT_FALSE(s.proc->exited);
  EXPECT_EQ(s32(p.call("shmem_unlock", {id})), 0);
  // With the lock free, the other process needs a turn to take it, release it and end before the
  // cells are read.
  p.call("delay", {1});
  EXPECT_EQ(s.proc->memory->read32(locked), 0u) << "got the lock once it was free";
  EXPECT_EQ(s.proc->memory->read32(unlocked), 0u);
  EXPECT_TRUE(s.proc->exited);
  EXPECT_EQ(s32(p.call("shmem_lock", {id})), 0) << "free again after the other process";
}

TEST(Shm, LockAndUnlockBelongToTheHolder) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t id = p.call("shmem_create", {p.str("l"), 10});
  EXPECT_EQ(s32(p.call("shmem_unlock", {id})), -1) << "not locked";
  EXPECT_EQ(s32(p.call("shmem_lock", {id})), 0);
  EXPECT_EQ(s32(p.call("shmem_lock", {id})), -1) << "not recursive";
  // Used only for its first word, as a cell for the other thread's result; the cursor plays no
  // part.
  Log log(p);
  Code other;
  other.call(p.address_of("shmem_unlock"), {id}).keep(log.base);
  // Waits for the thread before its result is read. It belongs to the same process and uses the
  // same id, so the refusal shows that the lock is held by a thread and not by a process.
  wait_thread(p, start_thread(p, other));
  EXPECT_EQ(s32(p.u32(log.base)), -1) << "another thread cannot unlock";
  EXPECT_EQ(s32(p.call("shmem_unlock", {id})), 0);
  EXPECT_EQ(s32(p.call("shmem_unlock", {id})), -1) << "unlocked twice";
}

TEST(Shm, AttachDetachCloseAndRefusals) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t name = p.str("map");
  // 5000 bytes take two pages of 4096, so a window covers 8192 bytes. The checks below use 4996,
  // the last word of the requested size, and 8188, the last word of the second page.
  uint32_t id = p.call("shmem_create", {name, 5000});
  ASSERT_GT(s32(id), 0);
  uint32_t slot = p.alloc(8);
  ASSERT_EQ(s32(p.call("shmem_attach", {id, slot})), 0);
  ASSERT_EQ(s32(p.call("shmem_attach", {id, slot + 4})), 0);
  // Kept in host variables because slot is written again by a later attach.
  uint32_t a1 = p.u32(slot), a2 = p.u32(slot + 4);
  EXPECT_NE(a1, a2) << "each attach is a window of its own";
  EXPECT_EQ(a1 % 4096, 0u);
  EXPECT_EQ(p.u32(a1 + 4996), 0u) << "zeroed";
  p.set_u32(a1 + 8188, 77);
  EXPECT_EQ(p.u32(a2 + 8188), 77u) << "the same bytes, whole pages";
  // Finding a block gives a new id for it. The two ids hold the block separately and each has its
  // own windows.
  uint32_t id2 = p.call("shmem_find", {name});
  EXPECT_GT(s32(id2), 0);
  EXPECT_NE(id2, id);

  uint32_t trap = p.process().trap_address;  // the kernel's read-only trap page
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    const char* why;
  };
  // The refusals must change nothing: id, id2 and both windows are used again below. The size
  // limit is tested one byte above 64 MiB, at 67108865.
  const Case cases[] = {
      {"shmem_create", {p.str("zero"), 0}, "size 0"},
      {"shmem_create", {p.str("huge"), (64u << 20) + 1}, "more than 64 MiB"},
      {"shmem_create", {name, 10}, "name in use"},
      {"shmem_create", {0x10, 10}, "bad name pointer"},
      {"shmem_find", {p.str("nothing")}, "no such block"},
      {"shmem_find", {p.str("")}, "unnamed blocks are not found"},
      {"shmem_attach", {id, 0x10}, "pAddr unmapped"},
      {"shmem_attach", {id, trap}, "pAddr read-only"},
      {"shmem_attach", {4242, slot}, "no such id"},
      {"shmem_detach", {id, a1 + 4}, "not a window's address"},
      {"shmem_detach", {id2, a1}, "a window of another id"},
      {"shmem_lock", {4242}, "no such id"},
      {"shmem_close", {4242}, "no such id"},
  };
  for (const Case& c : cases) EXPECT_EQ(s32(p.call(c.fn, std::span<const uint32_t>(c.args))), -1) << c.fn << ": " << c.why;

  EXPECT_EQ(s32(p.call("shmem_detach", {id, a1})), 0);
  EXPECT_EQ(p.process().memory->find(a1), nullptr) << "window removed";
  EXPECT_EQ(s32(p.call("shmem_detach", {id, a1})), -1) << "detached twice";
  EXPECT_EQ(s32(p.call("shmem_close", {id})), 0);
  EXPECT_EQ(p.process().memory->find(a2), nullptr) << "closing the id removes its windows";
  // At this point no window of the block is left, yet the 77 written through a1 is still there:
  // the bytes belong to the block, which lasts until its last id is closed.
  EXPECT_EQ(s32(p.call("shmem_attach", {id2, slot})), 0) << "the block lives on through the other id";
  EXPECT_EQ(p.u32(p.u32(slot) + 8188), 77u);
  EXPECT_EQ(s32(p.call("shmem_close", {id2})), 0);
  EXPECT_EQ(s32(p.call("shmem_find", {name})), -1) << "gone with its last id";
}

}  // namespace
