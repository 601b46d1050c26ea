// Program start-up and exit: registration with the kernel, the user area's
// set-up and teardown, main's arguments, and the two entries the kernel
// enters user code through.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::cpu::Regs;
using quoll::harness::GuestProcess;
using quoll::harness::Options;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

// User area offsets, as the kernel sees them.
constexpr uint32_t kUAreaSize = 669;
// kEnvBuff starts three words: the buffer's size, a word that is 0 for an empty environment, and
// the buffer's address. The flag is a single byte, so the directory follows at the odd offset 145.
// It has 260 bytes up to the signal table, which runs to the end of the area.
constexpr uint32_t kEnvBuff = 132, kInitFlag = 144, kCwd = 145, kSigTbl = 405;

// Appends the value low byte first, as x86 stores immediates and displacements.
void put32(std::vector<uint8_t>& c, uint32_t v) {
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// "jmp rel32" from the end of `c` (placed at `at`) to `target`.
void jmp_to(std::vector<uint8_t>& c, uint32_t at, uint32_t target) {
  c.push_back(0xE9);
  // The displacement counts from the end of the instruction. The opcode is already in `c` here, so
  // 4 more bytes are added for the displacement itself. For an empty `c` at 0x1000 that gives
  // target - 0x1005.
  put32(c, target - (at + static_cast<uint32_t>(c.size()) + 4));
}

// Runs a process left at its entry point up to the start of main and
// returns the registers there.
Regs run_to_main(GuestProcess& p) {
  Regs at_main;
  // If the program faults on the way, the failure is recorded with the fault report and the
  // registers come back as default values.
  EXPECT_NO_THROW(at_main = p.run_to(p.address_of("main"))) << p.process().fault_report;
  return at_main;
}

TEST(Startup, RegistersBeforeSettingUpTheArea) {
  GuestProcess p = GuestProcess::at_entry(quoll::harness::default_options());
  std::vector<uint8_t> area_at_registration;
  std::vector<uint32_t> record;
  // Only watches the call. Returning no result lets the kernel handle it as usual, so the
  // registration still takes place.
  p.override_call(3, [&](Call& c) -> std::optional<CallResult> {
    for (uint32_t i = 0; i < 3; ++i) record.push_back(c.memory().read32(c.word(0) + 4 * i));
    area_at_registration.resize(kUAreaSize);
    // The area is copied at this moment because the set-up overwrites it soon after. Reading it at
    // main would show only the finished state.
    c.memory().read(record[2], area_at_registration);
    return std::nullopt;
  });
  p.clear_trace();
  run_to_main(p);
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], p.address_of("r3_call_scheduler"));
  EXPECT_EQ(record[1], p.address_of("r3_thread_start"));
  uint32_t uarea = p.call("get_uarea");
  EXPECT_EQ(record[2], uarea) << "the area handed back is the one registered";
  EXPECT_EQ(area_at_registration[kInitFlag], 0) << "registered while the area still held the program's bytes";
  EXPECT_EQ(area_at_registration[kCwd], 0);

  // Registration, then the set-up's memory, then the start parameters.
  std::vector<uint32_t> order;
  for (auto& e : p.trace())
    if (e.number == 3 || e.number == 7 || e.number == 48) order.push_back(e.number);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.front(), 3u);
  EXPECT_EQ(order.back(), 48u);
  auto reg = p.calls(3);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].gate, 0x50);
}

TEST(Startup, AreaAtMain) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t u = p.call("get_uarea");
  ASSERT_NE(u, 0u);
  EXPECT_EQ(p.read(u + kInitFlag, 1)[0], 1);
  EXPECT_EQ(p.read_str(u + kCwd), "/");
  uint32_t b = p.alloc(8);
  EXPECT_EQ(p.call("getcwd", {b, 259}), b);
  EXPECT_EQ(p.read_str(b), "/");
  // Descriptors 0 to 2 are bound to the handles of the same number from the start, and 3 is the
  // first one that isn't bound.
  for (uint32_t fd = 0; fd < 3; ++fd) EXPECT_EQ(p.call("get_proc_fd", {u, fd}), fd) << "descriptor " << fd;
  EXPECT_EQ(static_cast<int32_t>(p.call("get_proc_fd", {u, 3})), -1);
  EXPECT_EQ(p.u32(u + kEnvBuff), 1024u) << "buffer size";
  EXPECT_EQ(p.u32(u + kEnvBuff + 4), 0u) << "an empty environment";
  uint32_t env = p.u32(u + kEnvBuff + 8);
  ASSERT_NE(env, 0u);
  // Two NUL bytes: the environment block is empty but ended.
  EXPECT_EQ(p.read(env, 2), (std::vector<uint8_t>{0, 0}));
  for (uint8_t byte : p.read(u + kSigTbl, kUAreaSize - kSigTbl)) ASSERT_EQ(byte, 0) << "signal table cleared";
}

TEST(Startup, MainGetsTheKernelsStartParameters) {
  GuestProcess p = GuestProcess::at_entry(quoll::harness::default_options());
  uint32_t rec = p.alloc(16);
  // The four words all differ, so a parameter taken from the wrong offset shows. The first one
  // isn't handed to main.
  const uint32_t words[] = {0xFFFFFFFF, 5, 0x1234560, 0x789ABC0};
  for (uint32_t i = 0; i < 4; ++i) p.set_u32(rec + 4 * i, words[i]);
  // The kernel's answer is replaced by the address of the test's own record.
  p.override_call(48, [rec](Call&) -> std::optional<CallResult> { return CallResult::of(static_cast<int32_t>(rec)); });
  Regs r = run_to_main(p);
  // The run stops at main's first instruction, before it has pushed anything. The return address
  // is at ESP and the arguments follow from offset 4.
  EXPECT_EQ(p.u32(r.esp + 4), 5u) << "argc from offset 4";
  EXPECT_EQ(p.u32(r.esp + 8), 0x1234560u) << "argv from offset 8";
  EXPECT_EQ(p.u32(r.esp + 12), 0x789ABC0u) << "envp from offset 12";
}

TEST(Startup, ArgumentsAndEnvironmentOfTheRun) {
  Options o = quoll::harness::default_options();
  o.args = {"one", "two words"};
  o.env = {"HOME=/u", "X="};
  GuestProcess p = GuestProcess::at_entry(o);
  Regs r = run_to_main(p);
  uint32_t argc = p.u32(r.esp + 4), argv = p.u32(r.esp + 8), envp = p.u32(r.esp + 12);
  // The program's own name comes before the two arguments given, which makes three.
  ASSERT_EQ(argc, 3u);
  const char* want_argv[] = {"harness.exe", "one", "two words"};
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(p.read_str(p.u32(argv + 4 * i)), want_argv[i]) << "argv " << i;
  // The pointer after the last argument is null, at 3 * 4 = 12 bytes into the array.
  EXPECT_EQ(p.u32(argv + 12), 0u);
  EXPECT_EQ(p.read_str(p.u32(envp)), "HOME=/u");
  EXPECT_EQ(p.read_str(p.u32(envp + 4)), "X=");
  EXPECT_EQ(p.u32(envp + 8), 0u);
  uint32_t u = p.call("get_uarea");
  EXPECT_EQ(p.u32(u + kEnvBuff + 4), 0u) << "the environment block is not filled from envp";
}

TEST(Startup, MainsResultIsTheExitCodeAndTheAreaIsClosedFirst) {
  for (int32_t code : {0, 3, -1}) {
    GuestProcess p = GuestProcess::with_ulib();
    uint32_t u = p.call("get_uarea");
    // Both addresses are read before the end, because closing the area clears them.
    uint32_t env = p.u32(u + kEnvBuff + 8);
    uint32_t chunk = p.u32(u + 4);
    p.clear_trace();
    EXPECT_EQ(p.finish(code), code);
    const auto& t = p.trace();
    ASSERT_FALSE(t.empty());
    // Call 2 ends the process. Being last, it proves that the area was closed before it.
    EXPECT_EQ(t.back().number, 2u) << "code " << code;
    EXPECT_EQ(static_cast<int32_t>(t.back().args[0]), code);
    std::vector<uint32_t> freed;
    for (auto& e : t)
      if (e.number == 8) freed.push_back(e.args[0]);
    EXPECT_NE(std::find(freed.begin(), freed.end(), env), freed.end()) << "environment buffer released";
    EXPECT_NE(std::find(freed.begin(), freed.end(), chunk), freed.end()) << "descriptor chunk released";
    EXPECT_EQ(p.read(u + kInitFlag, 1)[0], 0);
    EXPECT_EQ(p.read_str(u + kCwd), "/") << "the current directory is left as it was";
  }
}

// What the end releases when main returns or the program calls exit, for
// the shapes the area can be in by then: the kernel hears of every
// descriptor still open above 2 and of each piece of memory the area holds,
// once, and of nothing else.
TEST(Startup, TheEndReleasesWhatTheAreaHolds) {
  struct Case {
    const char* name;
    // Runs once the area is set up and before the trace is cleared, so calls made in here don't
    // count as work of the end.
    std::function<void(GuestProcess&, uint32_t)> before;  // given the area
    bool chunk_freed, env_freed;
    std::vector<uint32_t> closed;  // kernel handles closed through call 20
  } cases[] = {
      {"as set up", [](GuestProcess&, uint32_t) {}, true, true, {}},
      {"descriptor 1 closed", [](GuestProcess& p, uint32_t u) { p.call("free_proc_fd", {u, 1}); }, true, true, {}},
      {"descriptor 3 bound to handle 77",
       [](GuestProcess& p, uint32_t u) {
         ASSERT_EQ(p.call("alloc_proc_fd", {u}), 3u);
         p.call("set_proc_fd", {u, 3, 77});
       },
       true, true, {77}},
      {"0 to 2 closed, 0 bound again to handle 9",
       [](GuestProcess& p, uint32_t u) {
         // With 0 to 2 all free, the next allocation hands out the lowest, 0. Handle 9 is then
         // bound below 3, and the end must not close it.
         for (uint32_t fd = 0; fd < 3; ++fd) p.call("free_proc_fd", {u, fd});
         ASSERT_EQ(p.call("alloc_proc_fd", {u}), 0u);
         p.call("set_proc_fd", {u, 0, 9});
       },
       true, true, {}},
      {"no environment buffer", [](GuestProcess& p, uint32_t u) { p.set_u32(u + kEnvBuff + 8, 0); }, true, false, {}},
      {"no descriptor chunk",
       [](GuestProcess& p, uint32_t u) {
         // The first word is the number of descriptor chunks and the second is the chunk's
         // address. With both at 0 the end finds no descriptor to close and no chunk to release.
         p.set_u32(u, 0);
         p.set_u32(u + 4, 0);
       },
       false, true, {}},
      {"area closed before", [](GuestProcess& p, uint32_t) { p.call("close_uarea"); }, false, false, {}},
  };
  // Each shape runs twice in a process of its own, since both ways of ending use the process up.
  for (bool via_exit : {false, true})
  for (const Case& base : cases) {
    // The table is const here, so the longer name goes into a copy. It points into the local
    // string and is good only for this pass.
    Case c = base;
    std::string name = std::string(base.name) + (via_exit ? ", exit(5)" : ", main returns 5");
    c.name = name.c_str();
    GuestProcess p = GuestProcess::with_ulib();
    uint32_t u = p.call("get_uarea");
    // Must come before the shape is made, because some shapes clear these very words.
    uint32_t chunk = p.u32(u + 4), env = p.u32(u + kEnvBuff + 8);
    c.before(p, u);
    std::vector<uint32_t> closed;
    // Call 20 gets the address of a word that holds the handle, not the handle itself. The
    // override answers 0 in the kernel's place, because handles such as 77 were never opened.
    p.override_call(20, [&](Call& k) -> std::optional<CallResult> {
      closed.push_back(k.memory().read32(k.word(0)));
      return CallResult::of(0);
    });
    p.clear_trace();
    if (via_exit) {
      // exit doesn't return to its caller, so try_call gives back no result.
      EXPECT_FALSE(p.try_call(p.address_of("exit"), std::vector<uint32_t>{5})) << c.name;
      EXPECT_EQ(p.exit_code(), 5) << c.name;
    } else {
      EXPECT_EQ(p.finish(5), 5) << c.name;
    }
    std::vector<uint32_t> freed, want_freed;
    for (auto& e : p.trace())
      if (e.number == 8) freed.push_back(e.args[0]);
    if (c.chunk_freed) want_freed.push_back(chunk);
    if (c.env_freed) want_freed.push_back(env);
    // The comparison covers order as well as content: first the descriptor chunk, then the
    // environment buffer, each once.
    EXPECT_EQ(freed, want_freed) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
    EXPECT_EQ(p.read(u + kInitFlag, 1)[0], 0) << c.name;
    EXPECT_EQ(p.u32(u), 0u) << c.name << ": no chunks left";
    EXPECT_EQ(p.u32(u + kEnvBuff + 8), 0u) << c.name << ": no buffer left";
    ASSERT_FALSE(p.trace().empty());
    EXPECT_EQ(p.trace().back().number, 2u) << c.name;
  }
}

// exit when the kernel hands back no area: the process ends, and nothing is
// closed or released.
TEST(Startup, ExitWithoutAnAreaOnlyEnds) {
  GuestProcess p = GuestProcess::with_ulib();
  // Asked for before the override, because afterwards get_uarea can no longer find the area.
  uint32_t u = p.call("get_uarea");
  p.override_call(54, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });  // fills nothing
  p.clear_trace();
  EXPECT_FALSE(p.try_call(p.address_of("exit"), std::vector<uint32_t>{5}));
  EXPECT_EQ(p.exit_code(), 5);
  std::vector<uint32_t> numbers;
  for (auto& e : p.trace()) numbers.push_back(e.number);
  // The exact list shows that, without an area, looking it up and ending the process are the only
  // calls made.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{54, 2}));
  EXPECT_EQ(p.read(u + kInitFlag, 1)[0], 1) << "the area is left as it was";
}

TEST(Startup, InitWritesExactlyTheAreasBytes) {
  GuestProcess p = GuestProcess::with_ulib();
  // Fills other than zero show that the set-up clears the bytes itself and doesn't count on
  // getting zeroed memory.
  for (uint8_t fill : {0x00, 0xA5, 0xFF}) {
    // The 8 bytes past the area act as a guard, and a write beyond its end would change their
    // fill.
    uint32_t a = p.alloc(kUAreaSize + 8, fill);
    ASSERT_EQ(p.call("init_uarea", {a}), 0u);
    std::vector<uint8_t> got = p.read(a, kUAreaSize + 8);
    for (uint32_t i = kUAreaSize; i < kUAreaSize + 8; ++i) EXPECT_EQ(got[i], fill) << "byte " << i << " fill " << int(fill);
    EXPECT_EQ(got[kInitFlag], 1);
    EXPECT_EQ(p.read_str(a + kCwd), "/");
    // Starts behind the "/" and its NUL, so the rest of the directory's 260 bytes must be zero
    // too.
    for (uint32_t i = kCwd + 2; i < kSigTbl; ++i) ASSERT_EQ(got[i], 0) << "cwd byte " << i << " fill " << int(fill);
    for (uint32_t i = kSigTbl; i < kUAreaSize; ++i) ASSERT_EQ(got[i], 0) << "signal byte " << i << " fill " << int(fill);
    EXPECT_EQ(p.u32(a + kEnvBuff), 1024u);
    EXPECT_EQ(p.u32(a + kEnvBuff + 4), 0u);
    EXPECT_EQ(p.u32(a), 1u) << "one descriptor chunk";
  }
}

TEST(Startup, InitWithoutMemoryStillSetsUpTheArea) {
  GuestProcess p = GuestProcess::with_ulib();
  // Each allocation fails by returning 0. The set-up must still report success and mark the area
  // as initialised.
  p.override_call(7, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  uint32_t a = p.alloc(kUAreaSize, 0x5A);
  EXPECT_EQ(p.call("init_uarea", {a}), 0u);
  EXPECT_EQ(p.read(a + kInitFlag, 1)[0], 1);
  EXPECT_EQ(p.read_str(a + kCwd), "/");
  // The size is 0 and not the usual 1024, so size and address agree that there is no buffer.
  EXPECT_EQ(p.u32(a + kEnvBuff), 0u) << "no buffer";
  EXPECT_EQ(p.u32(a + kEnvBuff + 8), 0u);
}

TEST(Startup, CloseTwiceReleasesOnce) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t u = p.call("get_uarea");
  p.clear_trace();
  EXPECT_EQ(p.call("close_uarea"), 0u);
  EXPECT_EQ(p.calls(8).size(), 2u) << "the chunk and the environment buffer";
  EXPECT_EQ(p.read(u + kInitFlag, 1)[0], 0);
  EXPECT_EQ(p.u32(u + kEnvBuff + 8), 0u);
  // From here the trace holds the second close alone, which must find the flag at 0 and release
  // nothing.
  p.clear_trace();
  EXPECT_EQ(p.call("close_uarea"), 0u);
  for (auto& e : p.trace()) EXPECT_EQ(e.number, 54u) << "the second close only looks up the area";
  p.clear_trace();
  EXPECT_EQ(p.finish(4), 4) << "exit after the area was closed";
  EXPECT_EQ(p.calls(8).size(), 0u);
}

TEST(Startup, CloseWithoutAnArea) {
  GuestProcess p = GuestProcess::with_ulib();
  p.override_call(54, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  p.clear_trace();
  // With no area to be had, the close reports -1 after the lookup alone.
  EXPECT_EQ(static_cast<int32_t>(p.call("close_uarea")), -1);
  ASSERT_EQ(p.trace().size(), 1u);
  EXPECT_EQ(p.trace()[0].number, 54u);
  p.clear_trace();
  // Returning from main also closes the area. That close fails here, and the ending call must
  // still be reached.
  EXPECT_EQ(p.finish(6), 6) << "exit still ends the process";
  EXPECT_EQ(p.calls(2).size(), 1u);
}

TEST(Startup, AreaIsAskedForEveryTime) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t u = p.call("get_uarea");
  uint32_t answer = 0x12345678;
  bool write = true;
  // The callback refers to the two variables above, so each case changes the kernel's answer
  // without installing it again. The area's address is the third word of the record the caller
  // passes, at offset 8.
  p.override_call(54, [&](Call& c) -> std::optional<CallResult> {
    if (write) c.memory().write32(c.word(0) + 8, answer);
    return CallResult::of(0);
  });
  struct Case {
    bool write;
    uint32_t answer;
    uint32_t want;
  } cases[] = {{true, 0x12345678, 0x12345678}, {true, u, u}, {false, 0, 0}, {true, 0x1000, 0x1000}, {false, 0, 0}};
  for (const Case& c : cases) {
    write = c.write;
    answer = c.answer;
    p.clear_trace();
    EXPECT_EQ(p.call("get_uarea"), c.want) << "kernel writes " << (c.write ? std::to_string(c.answer) : "nothing");
    auto calls = p.calls(54);
    ASSERT_EQ(calls.size(), 1u);
    // One argument, the address of the record, with the count again one higher.
    EXPECT_EQ(calls[0].count, 2u);
  }
}

TEST(Startup, ExportRecordThroughGate50) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  EXPECT_EQ(p.call("export_r3_function", {0xABCD0}), 0u);
  auto calls = p.calls(3);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].gate, 0x50);
  EXPECT_EQ(p.process().r3_export.dwSchedEntry, p.address_of("r3_call_scheduler"));
  EXPECT_EQ(p.process().r3_export.dwThreadEntry, p.address_of("r3_thread_start"));
  EXPECT_EQ(p.process().r3_export.dwUAreaAddr, 0xABCD0u);
  // The kernel hands back the address registered last, so this export has replaced the one made at
  // start-up.
  EXPECT_EQ(p.call("get_uarea"), 0xABCD0u);
}

TEST(Startup, KexecveParamIsTheKernelsRecord) {
  GuestProcess p = GuestProcess::with_ulib();
  p.clear_trace();
  EXPECT_EQ(p.call("copy_kexecve_param"), p.process().kexecve);
  auto calls = p.calls(48);
  ASSERT_EQ(calls.size(), 1u);
  // A count of 1 means that the call has no arguments.
  EXPECT_EQ(calls[0].count, 1u);
}

// The scheduler entry as the kernel enters it: the resume address pushed,
// then a jump into the entry; at the resume address the snippet returns.
TEST(Startup, SchedulerEntryKeepsEveryRegisterAndFlag) {
  GuestProcess p = GuestProcess::with_ulib();
  // The memory is taken before the code is built, because both the resume address and the jump
  // depend on where the code lies.
  uint32_t at = p.alloc(16);
  std::vector<uint8_t> c = {0x68};  // push imm32 (the resume address)
  // The push and the jump take 5 bytes each, which puts the resume address at offset 10. The size
  // check below guards this sum.
  put32(c, at + 10);
  jmp_to(c, at, p.address_of("r3_call_scheduler"));
  c.push_back(0xC3);  // resume: ret
  ASSERT_EQ(c.size(), 11u);
  p.write(at, c);

  // The kernel may change what the gate contract allows; the entry must
  // bring it all back.
  p.override_call(4, [](Call& k) -> std::optional<CallResult> {
    Regs r = k.thread.vcpu->regs();
    r.eax = 0xBAD0; r.ecx = 0xBAD1; r.edx = 0xBAD2;
    // The xor flips CF, PF, AF, ZF, SF and OF whatever they were, so each would come back wrong if
    // the entry didn't restore it. DF is the one flag of kFlags left alone.
    r.eflags ^= 0x8D5;
    k.thread.vcpu->set_regs(r);
    return std::nullopt;
  });
  constexpr uint32_t kFlags = 0xCD5;  // CF PF AF ZF SF DF OF
  // The three runs start with none of the watched flags set, with all of them, and with DF alone.
  for (uint32_t flags : {0x202u, 0x202u | kFlags, 0x202u | 0x400u}) {
    Regs in;
    in.eax = 0x11111111; in.ebx = 0x22222222; in.ecx = 0x33333333; in.edx = 0x44444444;
    in.esi = 0x55555555; in.edi = 0x66666666; in.ebp = 0x77777777;
    in.eflags = flags;
    in.ds = in.es = in.fs = in.gs = 0;
    // `out` carries the registers into the call and the results back, so `in` stays unchanged for
    // comparing.
    Regs out = in;
    p.clear_trace();
    ASSERT_TRUE(p.try_call(at, {}, &out).has_value()) << p.process().fault_report;
    SCOPED_TRACE(flags);
    EXPECT_EQ(out.eax, in.eax);
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.ecx, in.ecx);
    EXPECT_EQ(out.edx, in.edx);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.eflags & kFlags, flags & kFlags);
    // The segment registers aren't kept. They go in null and must come back holding the data
    // selector.
    EXPECT_EQ(out.ds, 0x40);
    EXPECT_EQ(out.es, 0x40);
    EXPECT_EQ(out.fs, 0x40);
    EXPECT_EQ(out.gs, 0x40);
    auto yields = p.calls(4);
    ASSERT_EQ(yields.size(), 1u);
    EXPECT_EQ(yields[0].gate, 0x50);
    EXPECT_EQ(yields[0].args[0], 0u);
  }
}

// The thread-start entry as the kernel enters it: from the top of the stack
// a word to discard, the function, its parameter. The data segment
// registers start out null so that the copy from SS shows.
TEST(Startup, ThreadEntryCallsTheFunctionAndEndsTheThread) {
  GuestProcess p = GuestProcess::with_ulib();
  // Six words: the parameter, DS, ES, FS, GS and ESP. The 0xEE fill shows a word that was never
  // stored.
  uint32_t out = p.alloc(24, 0xEE);
  // f: the parameter, then DS, ES, FS, GS and ESP, each to its own word
  // (through SS), and a result that must not reach the kernel.
  std::vector<uint8_t> f = {0x8B, 0x44, 0x24, 0x04};  // mov eax,[esp+4]
  // The stores use SS because DS starts out null. If the entry failed to set it, a store through
  // DS would fault before anything could be recorded.
  auto store = [&](uint32_t addr) { f.insert(f.end(), {0x36, 0xA3}); put32(f, addr); };  // mov ss:[addr],eax
  store(out);
  // Operand bytes of "mov eax, sreg" for DS, ES, FS and GS, in the order of their words in `out`.
  const uint8_t sregs[] = {0xD8, 0xC0, 0xE0, 0xE8};
  for (uint32_t i = 0; i < 4; ++i) {
    f.insert(f.end(), {0x8C, sregs[i]});
    store(out + 4 + 4 * i);
  }
  // Nothing has been pushed by then, so ESP still points at the function's return address. The
  // check at the end reads that address to tell where the call came from.
  f.insert(f.end(), {0x89, 0xE0});  // mov eax,esp
  store(out + 20);
  f.insert(f.end(), {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3});  // mov eax,0x1234; ret
  uint32_t fn = p.code(f);

  uint32_t at = p.alloc(64);
  std::vector<uint8_t> s = {0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xE0, 0x8E, 0xE8};  // null DS..GS
  // A push puts its word below the one before, so the parameter goes first and the discarded word
  // ends on top.
  s.push_back(0x68); put32(s, 0xC0FFEE);     // the parameter
  s.push_back(0x68); put32(s, fn);           // the function
  s.push_back(0x68); put32(s, 0xDEADBEEF);   // the discarded word
  jmp_to(s, at, p.address_of("r3_thread_start"));
  p.write(at, s);

  std::vector<uint32_t> seen_at_end;
  // Call 10 ends the thread. The words are read as it arrives, when the function has returned and
  // the thread still exists.
  p.override_call(10, [&](Call& c) -> std::optional<CallResult> {
    for (uint32_t i = 0; i < 6; ++i) seen_at_end.push_back(c.memory().read32(out + 4 * i));
    return std::nullopt;  // the kernel ends the thread
  });
  p.clear_trace();
  EXPECT_FALSE(p.try_call(at, {}).has_value()) << "the thread ends in the kernel";
  ASSERT_EQ(seen_at_end.size(), 6u) << p.process().fault_report;
  EXPECT_EQ(seen_at_end[0], 0xC0FFEEu) << "the parameter is the function's argument";
  // SS in user mode: the data descriptor 0x40 at privilege level 3, as
  // this engine shows it to guest code.
  const uint32_t ss = p.machine().engine().selector_seen_by_guest(0x43);
  // Only the low 16 bits are the selector, so the rest of the stored word is masked off.
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(seen_at_end[i] & 0xFFFF, ss) << "segment register " << i;
  EXPECT_NE(p.process().describe(p.u32(seen_at_end[5])).find("ulib.mod!r3_thread_start+"), std::string::npos)
      << "the function is called from the entry: " << p.process().describe(p.u32(seen_at_end[5]));
  auto ends = p.calls(10);
  ASSERT_EQ(ends.size(), 1u);
  // The function returned 0x1234, so a 0 here shows that its result wasn't passed on.
  EXPECT_EQ(ends[0].args[0], 0u) << "the calling thread, not the function's result";
  EXPECT_EQ(ends[0].count, 2u);
}

TEST(Startup, ModuleAliasOverwritesTheDescriptorsText) {
  GuestProcess p = GuestProcess::with_ulib();
  struct Case {
    std::string before, alias;
  } cases[] = {{"ulib.mod", "lib"}, {"a", "longer.mod"}, {"x.mod", ""}};
  for (const Case& c : cases) {
    // The fill marks each byte that the call doesn't write.
    uint32_t m = p.alloc(32, 0x77);
    p.write_str(m, c.before);
    p.call("set_module_alias", {m, p.str(c.alias)});
    EXPECT_EQ(p.read_str(m), c.alias) << c.before << " <- " << c.alias;
    // Looks past the longer of the two texts and its NUL. For "a" renamed to "longer.mod" that is
    // offset 11, and for "ulib.mod" renamed to "lib" it is offset 9, because the old text reached
    // that far.
    std::vector<uint8_t> rest = p.read(m + static_cast<uint32_t>(std::max(c.alias.size(), c.before.size())) + 1, 4);
    EXPECT_EQ(rest, std::vector<uint8_t>(4, 0x77)) << "only the alias and its NUL are written: " << c.alias;
  }
}

}  // namespace
