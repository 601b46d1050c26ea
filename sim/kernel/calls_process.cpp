// Process and thread calls: exit, registration of the library's entries,
// ids, start parameters, threads, fork, wait and yielding.
#include "fs/sandbox.h"
#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

// Exit codes a thread or process gets when it did not choose one.
constexpr int32_t kRemovedCode = -1;

CallResult sys_exit(Call& c) {
  c.machine.end_process(c.process, c.integer(0));
  return CallResult::gone();
}

// The library registers its scheduler entry, thread-start entry and user
// area; the record exists only during the call, so the kernel copies it.
CallResult sys_export_r3_function(Call& c) {
  c.process.r3_export = read_record<R3_EXPORT>(c.memory(), c.word(0));
  c.process.r3_registered = true;
  // The slice began without a scheduler entry to divert to, so nothing
  // would preempt it; a new one does, and a program that never yields
  // cannot keep the others from running.
  c.machine.yield_current();
  return CallResult::of(0);
}

// Hands the registered record back; a process that registered nothing gets
// nothing written, and -1.
CallResult sys_get_r3_export(Call& c) {
  if (!c.process.r3_registered) return CallResult::failure();
  write_record(c.memory(), c.word(0), c.process.r3_export);
  return CallResult::of(0);
}

CallResult sys_call_scheduler(Call& c) {
  // A yield: the thread stays runnable and the scheduler picks the next.
  c.machine.yield_current();
  return CallResult::of(0);
}

CallResult sys_copy_kexecve_param(Call& c) { return CallResult::of(static_cast<int32_t>(c.process.kexecve)); }
CallResult sys_get_cur_thread_id(Call& c) { return CallResult::of(static_cast<int32_t>(c.thread.tid)); }
CallResult sys_get_cur_process_id(Call& c) { return CallResult::of(static_cast<int32_t>(c.process.pid)); }

// create_thread(dwStackSize, dwFunc, dwParam, nState). The new thread starts
// in the library's registered thread-start entry with, from the top of its
// stack: a word the entry discards, the function, the parameter. Every
// thread starts at once: nState is not used.
CallResult sys_create_thread(Call& c) {
  if (!c.process.r3_registered || c.process.r3_export.dwThreadEntry < QUOLL_USER_BASE) {
    c.machine.warn() << "process " << c.process.pid << ": create_thread before the library registered its "
                     << "thread entry; it fails with -1\n";
    return CallResult::failure();
  }
  uint32_t stack_size = c.word(0);
  if (stack_size > c.machine.options().limits.thread_stack) return CallResult::failure();
  const uint32_t words[] = {0, c.word(1), c.word(2)};
  try {
    Thread& t = c.machine.create_thread(c.process, c.process.r3_export.dwThreadEntry, stack_size, words);
    // A new slice arms preemption now that another thread is alive.
    c.machine.yield_current();
    return CallResult::of(static_cast<int32_t>(t.tid));
  } catch (const std::exception& e) {
    c.machine.warn() << "process " << c.process.pid << ": create_thread: " << printable(e.what()) << "\n";
    return CallResult::failure();
  }
}

// remove_thread(dwTID): 0 (or the caller's own id) ends the caller with exit
// code 0; another thread of the same process ends with -1.
CallResult sys_remove_thread(Call& c) {
  uint32_t tid = c.word(0);
  if (tid == 0 || tid == c.thread.tid) {
    c.machine.end_thread(c.thread, 0);
    return CallResult::gone();
  }
  Thread* t = c.process.thread(tid);
  if (!t || t->state == ThreadState::Exited) return CallResult::failure();
  c.machine.end_thread(*t, kRemovedCode);
  return CallResult::of(0);
}

// waittid(nTID, pExitCode): waits for a thread of the caller's process.
CallResult sys_waittid(Call& c) {
  uint32_t tid = c.word(0), out = c.word(1);
  Thread* t = c.process.thread(tid);
  if (!t || t == &c.thread) return CallResult::failure();
  if (out && !c.memory().valid(out, 4)) return CallResult::failure();
  Process* p = &c.process;
  auto finish = [p, tid, out]() -> std::optional<int32_t> {
    Thread* w = p->thread(tid);
    if (!w) return -1;
    if (w->state != ThreadState::Exited) return std::nullopt;
    if (out) p->memory->write32(out, static_cast<uint32_t>(w->exit_code));
    return static_cast<int32_t>(tid);
  };
  if (auto r = finish()) return CallResult::of(*r);
  c.thread.wait = finish;
  c.thread.wait_reason = "for thread " + std::to_string(tid);
  return CallResult::block();
}

// wait(pExitCode) and waitpid(nPID, pExitCode): wait for a child process
// (any child for wait, or waitpid with -1) and collect its exit code once.
CallResult wait_child(Call& c, int32_t pid, uint32_t out) {
  if (out && !c.memory().valid(out, 4)) return CallResult::failure();
  Machine* m = &c.machine;
  uint32_t self = c.process.pid;
  auto find = [m, self, pid](bool& any) -> Process* {
    any = false;
    for (Process* q : m->processes()) {
      if (q->parent != self || q->reaped) continue;
      if (pid > 0 && q->pid != static_cast<uint32_t>(pid)) continue;
      any = true;
      if (q->exited) return q;
    }
    return nullptr;
  };
  bool any = false;
  Process* me = &c.process;
  auto collect = [me, out](Process* q) {
    q->reaped = true;
    if (out) me->memory->write32(out, static_cast<uint32_t>(q->exit_code));
    return static_cast<int32_t>(q->pid);
  };
  if (Process* q = find(any)) return CallResult::of(collect(q));
  if (!any) return CallResult::failure();
  c.thread.wait = [find, collect]() -> std::optional<int32_t> {
    bool still = false;
    if (Process* q = find(still)) return collect(q);
    if (!still) return -1;
    return std::nullopt;
  };
  c.thread.wait_reason = pid > 0 ? "for process " + std::to_string(pid) : "for a child process";
  return CallResult::block();
}

CallResult sys_wait(Call& c) { return wait_child(c, -1, c.word(0)); }
CallResult sys_waitpid(Call& c) { return wait_child(c, c.integer(0), c.word(1)); }

// fork(esp): the child is a copy of the process whose only thread continues
// from this call with 0; the parent gets the child's id.
CallResult sys_fork(Call& c) {
  try {
    Process& child = c.machine.fork_process(c.process, c.thread);
    c.machine.yield_current();
    return CallResult::of(static_cast<int32_t>(child.pid));
  } catch (const std::exception& e) {
    c.machine.warn() << "process " << c.process.pid << ": fork: " << printable(e.what()) << "\n";
    return CallResult::failure();
  }
}

// A null-terminated vector of guest strings, bounded in count and length.
std::optional<std::vector<std::string>> string_vector(Call& c, uint32_t vec) {
  const Limits& limits = c.machine.options().limits;
  std::vector<std::string> out;
  if (vec == 0) return out;
  for (size_t i = 0;; ++i) {
    if (i == limits.exec_vector) return std::nullopt;
    uint32_t slot = vec + 4 * static_cast<uint32_t>(i);
    if (!c.memory().valid(slot, 4)) return std::nullopt;
    uint32_t s = c.memory().read32(slot);
    if (s == 0) return out;
    auto str = c.memory().string(s, limits.exec_string);
    if (!str) return std::nullopt;
    out.push_back(std::move(*str));
  }
}

// execve(pFile, argv, envp): starts the program named by pFile (a name in
// the sandbox) as a new child process with those vectors; the caller goes
// on and gets the child's id, to wait for it with waitpid. Failures: -2 no
// such program, -22 bad arguments, -8 not a loadable program.
CallResult sys_execve(Call& c) {
  auto name = c.string(0, 259);
  auto argv = string_vector(c, c.word(1));
  auto envp = string_vector(c, c.word(2));
  if (!name || name->empty() || !argv || !envp) return CallResult::of(-22);
  auto file = c.machine.sandbox().open_file(*name, 0);
  if (!file) return CallResult::of(static_cast<int32_t>(file.error()));
  std::vector<uint8_t> bytes;
  const size_t max_program = c.machine.options().limits.program_file;
  uint8_t buf[65536];
  for (;;) {
    auto n = file->read(buf);
    if (!n) return CallResult::of(static_cast<int32_t>(n.error()));
    if (*n == 0) break;
    bytes.insert(bytes.end(), buf, buf + *n);
    if (bytes.size() > max_program) return CallResult::of(-8);
  }
  ExecParams params;
  params.argv = std::move(*argv);
  params.envp = std::move(*envp);
  try {
    Process& child = c.machine.spawn_image(std::move(bytes), *name, std::move(params));
    c.machine.yield_current();
    return CallResult::of(static_cast<int32_t>(child.pid));
  } catch (const std::exception& e) {
    c.machine.warn() << "process " << c.process.pid << ": execve of " << printable(*name) << ": " << printable(e.what())
                     << "\n";
    return CallResult::of(-8);
  }
}

CallResult sys_set_fg_proc(Call& c) {
  Process* p = c.machine.process(c.word(0));
  if (!p || p->exited) return CallResult::failure();
  c.machine.set_foreground(c.word(0));
  return CallResult::of(0);
}

}  // namespace

void register_process_calls(Dispatcher& d) {
  d.set_handler(Kcall::EXIT, &sys_exit);
  d.set_handler(Kcall::EXPORT_R3_FUNCTION, &sys_export_r3_function);
  d.set_handler(Kcall::CALL_SCHEDULER, &sys_call_scheduler);
  d.set_handler(Kcall::CREATE_THREAD, &sys_create_thread);
  d.set_handler(Kcall::REMOVE_THREAD, &sys_remove_thread);
  d.set_handler_at_once(Kcall::GET_CUR_THREAD_ID, &sys_get_cur_thread_id);
  d.set_handler(Kcall::SET_FG_PROC, &sys_set_fg_proc);
  d.set_handler(Kcall::FORK, &sys_fork);
  d.set_handler(Kcall::WAIT, &sys_wait);
  d.set_handler(Kcall::WAITPID, &sys_waitpid);
  d.set_handler(Kcall::EXECVE, &sys_execve);
  d.set_handler(Kcall::COPY_KEXECVE_PARAM, &sys_copy_kexecve_param);
  d.set_handler_at_once(Kcall::GET_CUR_PROCESS_ID, &sys_get_cur_process_id);
  d.set_handler_at_once(Kcall::GET_R3_EXPORT, &sys_get_r3_export);
  d.set_handler(Kcall::WAITTID, &sys_waittid);
}

}  // namespace quoll::kernel
