// Processes on the stand-in kernel: fork, execve, wait and waitpid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "harness/guest_process.h"

namespace fs = std::filesystem;
using quoll::harness::GuestProcess;
using quoll::harness::Options;

namespace {

struct Root {
  fs::path dir = fs::temp_directory_path() / ("quoll-proc-" + std::to_string(::getpid()));
  Root() {
    fs::create_directories(dir / "bin");
    for (const char* exe : {"hello.exe", "spin.exe"})
      fs::copy_file(fs::path(QUOLL_TEST_PROGRAMS) / exe, dir / "bin" / exe, fs::copy_options::overwrite_existing);
  }
  ~Root() { fs::remove_all(dir); }
};

GuestProcess start(const Root& r) {
  Options o = quoll::harness::default_options();
  o.machine.root = r.dir.string();
  return GuestProcess::with_ulib(o);
}

TEST(Processes, ForkGivesTheChildZeroAndTheParentItsId) {
  Root r;
  GuestProcess p = start(r);
  uint32_t child = p.call("fork", {});
  ASSERT_GT(static_cast<int32_t>(child), 0);
  EXPECT_NE(child, p.process().pid);
  // The child continued from the same call with 0; here that call was the
  // harness's, so the child's thread ends with it as its exit code.
  uint32_t code = p.alloc(4, 0xAA);
  EXPECT_EQ(p.call("waitpid", {child, code}), child);
  EXPECT_EQ(p.u32(code), 0u);
  EXPECT_EQ(static_cast<int32_t>(p.call("waitpid", {child, code})), -1) << "collected once";
}

TEST(Processes, ForkedMemoryIsACopy) {
  Root r;
  GuestProcess p = start(r);
  uint32_t cell = p.alloc(4);
  p.set_u32(cell, 1);
  uint32_t child = p.call("fork", {});
  quoll::kernel::Process* c = p.machine().process(child);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->memory->read32(cell), 1u);
  c->memory->write32(cell, 2);
  EXPECT_EQ(p.u32(cell), 1u) << "the parent keeps its own copy";
  EXPECT_EQ(p.call("wait", {p.alloc(4)}), child);
}

// A forked child runs guest code on its own copy of the memory: it finds
// the parent's bytes, changes every one of them and ends with a status
// made from what it found; the parent's memory stays as it was.
TEST(Processes, AForkedChildRunsOnACopyAndEndsWithItsStatus) {
  Root r;
  GuestProcess p = start(r);
  const uint32_t words = 0x10000 / 4;
  uint32_t cell = p.alloc(4);
  p.set_u32(cell, 1);
  uint32_t buf = p.alloc(words * 4, 0x5A);
  std::vector<uint8_t> c;
  auto op = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
  auto imm = [&](uint32_t v) { for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  op({0xB8}), imm(p.address_of("fork")), op({0xFF, 0xD0});  // mov eax, fork; call eax
  op({0x85, 0xC0, 0x75, 0x00});                              // test eax, eax; jnz parent
  size_t to_parent = c.size();
  op({0xA1}), imm(cell), op({0x83, 0xC0, 0x29}), op({0xA3}), imm(cell);  // [cell] += 41
  op({0xB9}), imm(words), op({0xBA}), imm(buf);              // mov ecx, words; mov edx, buf
  size_t loop = c.size();
  op({0x81, 0x3A}), imm(0x5A5A5A5A), op({0x75, 0x00});       // cmp dword [edx], pattern; jne bad
  size_t to_bad = c.size();
  op({0xF7, 0x12, 0x83, 0xC2, 0x04, 0x49, 0x75});            // not dword [edx]; add edx, 4; dec ecx; jnz loop
  c.push_back(static_cast<uint8_t>(static_cast<int>(loop) - static_cast<int>(c.size() + 1)));
  op({0x50}), op({0xB8}), imm(p.address_of("exit")), op({0xFF, 0xD0});   // exit([cell])
  c[to_bad - 1] = static_cast<uint8_t>(c.size() - to_bad);
  op({0x6A, 0x63}), op({0xB8}), imm(p.address_of("exit")), op({0xFF, 0xD0});  // bad: exit(99)
  c[to_parent - 1] = static_cast<uint8_t>(c.size() - to_parent);
  op({0xC3});                                                // parent: ret
  auto child = p.try_call(p.code(c), {});
  ASSERT_TRUE(child.has_value()) << p.process().fault_report;
  ASSERT_GT(static_cast<int32_t>(*child), 0);
  uint32_t code = p.alloc(4, 0xAA);
  EXPECT_EQ(p.call("waitpid", {*child, code}), *child);
  EXPECT_EQ(p.u32(code), 42u) << "the child saw the parent's bytes and ended with its own status";
  EXPECT_EQ(p.u32(cell), 1u) << "the parent's word is its own";
  std::vector<uint8_t> after = p.read(buf, words * 4);
  EXPECT_EQ(std::count(after.begin(), after.end(), 0x5A), static_cast<long>(after.size()))
      << "the child's changes stay in the child";
}

// Page rights are part of what a fork copies: library code stays read-only
// in the child, so a store into printf faults there as it does in the parent.
TEST(Processes, ForkedChildKeepsThePageRights) {
  Root r;
  GuestProcess p = start(r);
  uint32_t printf_at = p.address_of("printf");
  uint8_t first = p.read(printf_at, 1)[0];
  // fork(); the child stores into printf's first byte, the parent returns.
  std::vector<uint8_t> c = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0,  // mov eax, fork; call eax
                            0x85, 0xC0, 0x75, 0x07,         // test eax, eax; jnz parent
                            0xC6, 0x05, 0, 0, 0, 0, 0xCC,   // mov byte [printf], 0xCC
                            0xC3};                          // parent: ret
  uint32_t fork_at = p.address_of("fork");
  std::memcpy(&c[1], &fork_at, 4);
  std::memcpy(&c[13], &printf_at, 4);
  auto child = p.try_call(p.code(c), {});
  ASSERT_TRUE(child.has_value()) << p.process().fault_report;
  ASSERT_GT(static_cast<int32_t>(*child), 0);
  uint32_t code = p.alloc(4);
  EXPECT_EQ(p.call("waitpid", {*child, code}), *child);
  quoll::kernel::Process* kid = p.machine().process(*child);
  ASSERT_NE(kid, nullptr);
  ASSERT_TRUE(kid->fault.has_value()) << "the child's store went through";
  EXPECT_EQ(kid->fault->address, printf_at) << kid->fault_report;
  EXPECT_NE(kid->fault_report.find("write to read-only memory"), std::string::npos) << kid->fault_report;
  EXPECT_EQ(kid->memory->read8(printf_at), first) << "the child's printf is unchanged";
  EXPECT_EQ(static_cast<int32_t>(p.u32(code)), -1);
}

TEST(Processes, ExecveStartsAProgramOfTheSandboxAndWaitpidGivesItsExitCode) {
  Root r;
  GuestProcess p = start(r);
  uint32_t argv = p.alloc(12);
  p.set_u32(argv, p.str("hello.exe"));
  p.set_u32(argv + 4, p.str("one"));
  p.set_u32(argv + 8, 0);
  uint32_t envp = p.alloc(4);
  p.clear_console();
  uint32_t pid = p.call("execve", {p.str("/bin/hello.exe"), argv, envp});
  ASSERT_GT(static_cast<int32_t>(pid), 0);
  uint32_t code = p.alloc(4);
  EXPECT_EQ(p.call("waitpid", {pid, code}), pid);
  EXPECT_EQ(p.u32(code), 7u);
  EXPECT_EQ(p.console(), "Quoll Standard C Library.\nHello from Quoll.\n");
  EXPECT_EQ(p.machine().process(pid)->parent, p.process().pid);
}

// Ctrl-C reaches the foreground process. A child made the foreground (as a
// shell does while it waits for a program) that has no handler keeps the
// first signal pending and is ended by the second, alone: its parent goes
// on and collects 130.
TEST(Processes, CtrlCReachesTheForegroundChildAndEndsOnlyIt) {
  Root r;
  GuestProcess p = start(r);
  uint32_t envp = p.alloc(4);
  uint32_t pid = p.call("execve", {p.str("/bin/spin.exe"), envp, envp});
  ASSERT_GT(static_cast<int32_t>(pid), 0);
  EXPECT_EQ(p.call("set_fg_proc", {pid}), 0u);
  p.call("delay", {1});  // the child runs into its loop, and cannot keep this one from running
  quoll::kernel::Process* child = p.machine().process(pid);
  ASSERT_NE(child, nullptr);
  p.machine().interrupt();
  p.call("delay", {1});
  ASSERT_FALSE(child->exited) << "the first Ctrl-C only raises signal 2";
  EXPECT_EQ(child->memory->read32(child->r3_export.dwUAreaAddr + 409) & 4, 4u) << "signal 2 is pending";
  p.machine().interrupt();
  uint32_t code = p.alloc(4);
  EXPECT_EQ(p.call("waitpid", {pid, code}), pid);
  EXPECT_EQ(p.u32(code), 130u);
  EXPECT_FALSE(p.process().exited);
  EXPECT_EQ(static_cast<int32_t>(p.call("set_fg_proc", {pid})), -1) << "an ended process is no foreground";
}

// As quoll-run runs: a child leaves the process table once its exit code is
// collected, so a shell that runs programs for ever keeps a short table.
TEST(Processes, CollectedChildrenLeaveTheTable) {
  Root r;
  Options o = quoll::harness::default_options();
  o.machine.root = r.dir.string();
  o.machine.release_exited = true;
  o.machine.keep_last_at_end = true;
  GuestProcess p = GuestProcess::with_ulib(o);
  uint32_t argv = p.alloc(8);
  p.set_u32(argv, p.str("hello.exe"));
  uint32_t code = p.alloc(4);
  size_t before = p.machine().processes().size();
  for (int i = 0; i < 5; ++i) {
    uint32_t pid = p.call("execve", {p.str("/bin/hello.exe"), argv, p.alloc(4)});
    ASSERT_GT(static_cast<int32_t>(pid), 0);
    EXPECT_NE(p.machine().process(pid), nullptr) << "a child waits in the table for its parent";
    EXPECT_EQ(p.call("waitpid", {pid, code}), pid);
    EXPECT_EQ(p.u32(code), 7u);
    EXPECT_EQ(p.machine().process(pid), nullptr) << "collected, child " << i << " is gone";
  }
  EXPECT_EQ(p.machine().processes().size(), before);
}

// quoll-run's machine leaves what the processes that end last hold to the
// host's exit; any other machine releases it when they end.
TEST(Processes, OnlyAMachineAskedToKeepsTheLastProcessAfterItsRun) {
  Root r;
  for (bool keep : {false, true}) {
    quoll::kernel::MachineOptions o = quoll::harness::default_options().machine;
    o.root = r.dir.string();
    o.release_exited = true;
    o.keep_last_at_end = keep;
    quoll::kernel::Machine m(o);
    m.console().set_capture(true);
    quoll::kernel::ExecParams params;
    params.argv = {"hello.exe"};
    uint32_t pid = m.spawn((r.dir / "bin" / "hello.exe").string(), params).pid;
    EXPECT_EQ(m.run(), 7) << "keep " << keep;
    quoll::kernel::Process* p = m.process(pid);
    EXPECT_EQ(p && p->memory, keep) << "keep " << keep;
  }
}

TEST(Processes, ExecveRefusals) {
  Root r;
  GuestProcess p = start(r);
  uint32_t envp = p.alloc(4);
  fs::path bad = r.dir / "bin" / "junk.exe";
  { std::ofstream(bad) << "not a program"; }
  struct Case { const char* name; int32_t want; };
  const Case cases[] = {{"/bin/none.exe", -2}, {"/bin/junk.exe", -8}, {"/../../etc/passwd", -2}, {"", -22}};
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int32_t>(p.call("execve", {p.str(c.name), envp, envp})), c.want) << c.name;
  EXPECT_EQ(static_cast<int32_t>(p.call("wait", {p.alloc(4)})), -1) << "no child was started";
}

}  // namespace
