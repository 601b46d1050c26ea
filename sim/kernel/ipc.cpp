// The handle tables and wait queues shared by the semaphore, event,
// shared-memory and sound calls, and what a process leaves behind.
#include "kernel/ipc.h"

#include <algorithm>

namespace quoll::kernel {

namespace {

// The thread with this id, in whatever process it runs.
Thread* find_thread(Machine& m, uint32_t tid) {
  for (Process* p : m.processes())
    if (Thread* t = p->thread(tid)) return t;
  return nullptr;
}

bool still_waits(Machine& m, uint32_t tid) {
  Thread* t = find_thread(m, tid);
  return t && t->state == ThreadState::Blocked && !t->process->exited;
}

}  // namespace

bool WaitQueue::first(Machine& m, uint32_t tid) {
  while (!tids.empty() && tids.front() != tid && !still_waits(m, tids.front())) tids.pop_front();
  return !tids.empty() && tids.front() == tid;
}

bool WaitQueue::empty(Machine& m) {
  while (!tids.empty() && !still_waits(m, tids.front())) tids.pop_front();
  return tids.empty();
}

void WaitQueue::remove(uint32_t tid) { tids.erase(std::remove(tids.begin(), tids.end(), tid), tids.end()); }

Handle* IpcState::find(uint32_t pid, uint32_t h, Handle::Kind k) {
  auto pit = handles.find(pid);
  if (pit == handles.end()) return nullptr;
  auto hit = pit->second.find(h);
  if (hit == pit->second.end() || hit->second.kind != k) return nullptr;
  return &hit->second;
}

uint32_t IpcState::add(uint32_t pid, Handle h) {
  // Numbers start at 1 and are never reused within a process, so a stale
  // handle of a closed object stays an error instead of naming a new one.
  uint32_t n = ++last_handle[pid];
  handles[pid].emplace(n, std::move(h));
  return n;
}

void IpcState::close(Process& p, uint32_t h) {
  auto pit = handles.find(p.pid);
  if (pit == handles.end()) return;
  auto hit = pit->second.find(h);
  if (hit == pit->second.end()) return;
  Handle& hd = hit->second;
  if (hd.kind == Handle::Kind::SharedBlock) {
    for (uint32_t base : hd.mappings) p.memory->release(base);
    if (hd.shm->holder_tid && p.thread(hd.shm->holder_tid)) {
      // The process lets go of the block: its lock goes with it, unless
      // another id of the same process still names the block.
      bool other = false;
      for (auto& [n, o] : pit->second)
        if (n != h && o.kind == Handle::Kind::SharedBlock && o.shm == hd.shm) other = true;
      if (!other) hd.shm->holder_tid = 0;
    }
  } else if (hd.kind == Handle::Kind::Sound) {
    sound_close(machine, *hd.sound);
  }
  pit->second.erase(hit);
}

void IpcState::release(Process& p) {
  auto pit = handles.find(p.pid);
  if (pit != handles.end()) {
    for (auto& [n, hd] : pit->second) {
      if (hd.kind == Handle::Kind::Sound) sound_close(machine, *hd.sound);
      // The process's memory goes as a whole: its windows need no unmapping.
      if (hd.kind == Handle::Kind::SharedBlock && hd.shm->holder_tid && p.thread(hd.shm->holder_tid))
        hd.shm->holder_tid = 0;
    }
    handles.erase(pit);
  }
  last_handle.erase(p.pid);
  signals_raised.erase(p.pid);
  signals.erase(p.pid);
}

void IpcState::inherit(Process& parent, Process& child) {
  auto pit = handles.find(parent.pid);
  if (pit != handles.end()) {
    auto& mine = handles[child.pid];
    for (auto& [n, hd] : pit->second) {
      // A device plays for one process: the child does not get it. Shared
      // windows are at the same addresses in the child's copied memory.
      if (hd.kind != Handle::Kind::Sound) mine.emplace(n, hd);
    }
  }
  if (auto it = last_handle.find(parent.pid); it != last_handle.end()) last_handle[child.pid] = it->second;
  // The child's memory holds the parent's signal-return code at the same
  // place; no scan is under way in the child's one thread.
  if (auto it = signals.find(parent.pid); it != signals.end()) {
    signals[child.pid].back = it->second.back;
    signals[child.pid].busy = it->second.busy;
  }
}

size_t IpcState::open_handles() const {
  size_t n = 0;
  for (auto& [pid, t] : handles) n += t.size();
  return n;
}

size_t IpcState::live_objects() const {
  size_t n = open_handles();
  for (auto& [name, w] : semaphores) n += !w.expired();
  for (auto& [name, w] : events) n += !w.expired();
  for (auto& [name, w] : blocks) n += !w.expired();
  for (auto& w : devices) n += !w.expired();
  return n;
}

IpcState& ipc_state(Machine& m) {
  if (!m.ipc) {
    m.ipc = std::make_shared<IpcState>(m);
    m.on_process_end.push_back([&m](Process& p) {
      if (m.ipc) m.ipc->release(p);
    });
    m.on_fork.push_back([&m](Process& parent, Process& child) {
      if (m.ipc) m.ipc->inherit(parent, child);
    });
  }
  return *m.ipc;
}

}  // namespace quoll::kernel
