// quoll-run's GDB stub: GDB's remote serial protocol served for a whole
// machine. Every guest thread of every process is a GDB thread (its id is
// the kernel's thread id); memory and the library list are those of the
// process of the thread GDB has selected. While GDB looks at a stop the
// whole machine stands still: the stub serves GDB on the kernel's own stack,
// from the scheduler's hooks (kernel::DebugHooks), and returns when GDB
// resumes. Breakpoints and watchpoints are the engine's per-vcpu ones, set
// on every thread; a step runs the thread one instruction at a time. Nothing
// of this is installed while none exists and nothing steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "debug/gdb_channel.h"
#include "kernel/kernel.h"

namespace quoll::debug {

struct StubOptions {
  uint16_t port = 0;            // 0: any free port (the one taken is announced)
  bool on_fault = false;        // wait for GDB only when a thread faults
  std::string program;          // host path of the program, for the library list
  std::ostream* announce = nullptr;  // where "waiting for GDB" lines go
};

// The signal GDB shows for a fault: SIGSEGV for memory and protection
// faults, SIGFPE for arithmetic, SIGILL for an invalid instruction.
int fault_signal(const cpu::Fault& f);

class GdbStub final : public kernel::DebugHooks {
 public:
  GdbStub(kernel::Machine& m, StubOptions o);
  ~GdbStub() override;

  // Waits for GDB and serves it with `t` stopped before its first
  // instruction (unless waiting for a fault only).
  void start(kernel::Thread& t);
  // Every process ended with `code` (of the first one): GDB hears it.
  void finished(int32_t code);

  void before_slice(kernel::Thread& t) override;
  bool stepping(const kernel::Thread& t) const override { return step_tid_ && step_tid_ == t.tid; }
  void stepped(kernel::Thread& t) override;
  void faulted(kernel::Thread& t, const cpu::Fault& f) override;
  void kicked(kernel::Thread& t) override;
  void watched(kernel::Thread& t, const cpu::Exit& e) override;
  bool idle() override;
  bool attached() const override { return connected_; }
  void deadlocked(kernel::Thread& t) override;

 private:
  enum class Resume { Continue, Step, Detach, Kill };
  // Tells GDB that `t` stopped with `signal` (unless `quiet`: GDB asks with
  // '?') and serves it until it resumes.
  void serve(kernel::Thread& t, int signal, bool quiet = false);
  std::optional<Resume> handle(const std::string& pkt, kernel::Thread& stopped);
  std::string stop_reply() const;
  void connect();
  void disconnect();
  void hung_up();  // GDB went away in a stop: said on the announce stream

  kernel::Thread* thread(uint32_t tid) const;
  kernel::Thread* selected() const;
  std::string registers(kernel::Thread& t) const;
  bool set_registers(kernel::Thread& t, std::string_view bytes);
  std::string read_register(kernel::Thread& t, uint32_t n) const;
  bool write_register(kernel::Thread& t, uint32_t n, std::string_view bytes);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view args, bool on);
  std::string watchpoint(cpu::Watch kind, std::string_view args, bool on);
  std::string thread_list();
  std::string thread_info(uint32_t tid) const;
  std::string transfer(std::string_view args);
  std::string libraries_xml() const;
  std::string host_path(const kernel::LoadedModule& mod, bool program) const;
  std::optional<Resume> resume(std::string_view pkt, kernel::Thread& stopped);
  void sync_breakpoints(kernel::Thread& t);
  void on_breakpoint(kernel::Thread& t);

  // The watcher reads GDB's interrupt byte while the machine runs.
  void start_watcher();
  void stop_watcher();

  kernel::Machine& m_;
  StubOptions o_;
  std::unique_ptr<Channel> ch_;
  bool connected_ = false;
  uint32_t stopped_tid_ = 0;     // the thread of the last stop
  int stopped_signal_ = 5;
  uint32_t g_tid_ = 0;           // Hg: the thread registers and memory come from
  uint32_t step_tid_ = 0;        // the thread stepping, 0: none
  std::set<uint32_t> breakpoints_;
  struct Watchpoint {
    uint32_t va, len;
    cpu::Watch kind;
    auto operator<=>(const Watchpoint&) const = default;
  };
  std::set<Watchpoint> watchpoints_;
  std::string stop_extra_;       // "watch:ADDR;" of a watchpoint's stop
  uint64_t generation_ = 0;      // bumped at every breakpoint change
  std::unordered_map<uint32_t, uint64_t> synced_;  // thread id: generation its vcpu has
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
  int wake_[2] = {-1, -1};
  std::string list_cache_;       // qfThreadInfo's list, handed out by qsThreadInfo
};

}  // namespace quoll::debug
