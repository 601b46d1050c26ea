// Thread and process identity, aliases, the foreground, snapshots and CPU
// usage.
#include <algorithm>
#include <cstring>

#include "kernel/kernel.h"

#define QUOLL_PROC_RECORDS_ONLY
#include <quoll/proc.h>

namespace quoll::kernel {

namespace {

// Process and thread ids come from one counter, so an id names at most one
// of either; 0 names the caller.
Thread* live_thread(Call& c, uint32_t tid) {
  if (tid == 0) return &c.thread;
  for (Process* p : c.machine.processes()) {
    if (p->exited) continue;
    if (Thread* t = p->thread(tid); t && t->state != ThreadState::Exited) return t;
  }
  return nullptr;
}

Process* live_process(Call& c, uint32_t pid) {
  if (pid == 0) return &c.process;
  Process* p = c.machine.process(pid);
  return p && !p->exited ? p : nullptr;
}

// An alias argument: at most QUOLL_ALIAS_MAX characters, so that it fits
// the snapshot's field; nullopt for a bad pointer or a longer text.
std::optional<std::string> alias_arg(Call& c, int i) { return c.string(i, QUOLL_ALIAS_MAX); }

// Nothing reads the foreground yet (keyboard input arrives with the console
// calls), so the stand-in checks the id names a live thread and keeps no
// record of it.
CallResult sys_set_fg_tid(Call& c) {
  if (!live_thread(c, c.word(0))) return CallResult::failure();
  c.machine.set_foreground_thread(c.word(0));
  return CallResult::of(0);
}

CallResult sys_set_thread_alias(Call& c) {
  Thread* t = live_thread(c, c.word(0));
  auto alias = alias_arg(c, 1);
  if (!t || !alias) return CallResult::failure();
  t->alias = *alias;
  return CallResult::of(0);
}

// Named by one of its threads (as the call's parameter says) or by its own id.
CallResult sys_set_process_alias(Call& c) {
  uint32_t id = c.word(0);
  Process* p = live_process(c, id);
  if (!p)
    if (Thread* t = live_thread(c, id)) p = t->process;
  auto alias = alias_arg(c, 1);
  if (!p || !alias) return CallResult::failure();
  p->alias = *alias;
  return CallResult::of(0);
}

// The lowest id among live processes with that alias; -1 when none has it.
// The empty alias names no process.
CallResult sys_find_pid(Call& c) {
  auto alias = c.string(0, 4096);
  if (!alias || alias->empty()) return CallResult::failure();
  std::optional<uint32_t> found;
  for (Process* p : c.machine.processes())
    if (!p->exited && p->alias == *alias && (!found || p->pid < *found)) found = p->pid;
  return found ? CallResult::of(static_cast<int32_t>(*found)) : CallResult::failure();
}

template <size_t N>
void put_text(char (&field)[N], const std::string& s) {
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

// The block's layout is the one programs read (quoll/proc.h); it is built on
// the host and copied into a fresh heap block of the caller.
CallResult sys_alloc_process_snapshot(Call& c) {
  std::vector<Process*> procs;
  for (Process* p : c.machine.processes())
    if (!p->exited) procs.push_back(p);
  std::sort(procs.begin(), procs.end(), [](Process* a, Process* b) { return a->pid < b->pid; });

  std::vector<SNAPSHOT_PROCESS> precs;
  std::vector<SNAPSHOT_THREAD> trecs;
  for (Process* p : procs) {
    SNAPSHOT_PROCESS pr{};
    pr.dwPID = p->pid;
    pr.dwParentPID = p->parent;
    pr.nFirstThread = static_cast<uint32_t>(trecs.size());
    std::vector<Thread*> threads;
    for (auto& t : p->threads)
      if (t->state != ThreadState::Exited) threads.push_back(t.get());
    std::sort(threads.begin(), threads.end(), [](Thread* a, Thread* b) { return a->tid < b->tid; });
    for (Thread* t : threads) {
      SNAPSHOT_THREAD tr{};
      tr.dwTID = t->tid;
      tr.dwPID = p->pid;
      tr.nState = t->state == ThreadState::Blocked ? SNAPSHOT_WAITING : SNAPSHOT_RUNNABLE;
      put_text(tr.szAlias, t->alias);
      trecs.push_back(tr);
    }
    pr.nThreadCount = static_cast<uint32_t>(threads.size());
    put_text(pr.szAlias, p->alias);
    put_text(pr.szName, p->name);
    precs.push_back(pr);
  }

  PROCESS_SNAPSHOT head{};
  head.nProcessCount = static_cast<uint32_t>(precs.size());
  head.nThreadCount = static_cast<uint32_t>(trecs.size());
  head.dwThreadOffset = static_cast<uint32_t>(sizeof head + precs.size() * sizeof(SNAPSHOT_PROCESS));
  head.dwSize = static_cast<uint32_t>(head.dwThreadOffset + trecs.size() * sizeof(SNAPSHOT_THREAD));

  std::vector<uint8_t> block(head.dwSize);
  std::memcpy(block.data(), &head, sizeof head);
  if (!precs.empty()) std::memcpy(block.data() + sizeof head, precs.data(), precs.size() * sizeof(SNAPSHOT_PROCESS));
  if (!trecs.empty())
    std::memcpy(block.data() + head.dwThreadOffset, trecs.data(), trecs.size() * sizeof(SNAPSHOT_THREAD));

  auto at = c.process.heap->allocate(head.dwSize);
  if (!at) return CallResult::of(0);
  c.memory().write(*at, block);
  return CallResult::of(static_cast<int32_t>(*at));
}

// Usage in percent since the last reset (a nonzero flag answers and starts
// a new measure): see Scheduler::cpu_usage.
CallResult sys_cpu_usage(Call& c) { return CallResult::of(c.machine.cpu_usage(c.integer(0) != 0)); }

}  // namespace

void register_thread_calls(Dispatcher& d) {
  d.set_handler(Kcall::SET_FG_TID, &sys_set_fg_tid);
  d.set_handler(Kcall::SET_THREAD_ALIAS, &sys_set_thread_alias);
  d.set_handler(Kcall::SET_PROCESS_ALIAS, &sys_set_process_alias);
  d.set_handler(Kcall::ALLOC_PROCESS_SNAPSHOT, &sys_alloc_process_snapshot);
  d.set_handler(Kcall::FIND_PID, &sys_find_pid);
  d.set_handler_at_once(Kcall::CPU_USAGE, &sys_cpu_usage);
}

}  // namespace quoll::kernel
