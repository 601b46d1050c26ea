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

void IpcState::close(Process& p, uint32_t h) {
  auto taken = p.handles.take(h);
  if (!taken) return;
  Handle& hd = *taken;
  if (hd.kind == Handle::Kind::SharedBlock) {
    for (uint32_t base : hd.mappings) p.memory->release(base);
    if (hd.shm->holder_tid && p.thread(hd.shm->holder_tid)) {
      // The process lets go of the block: its lock goes with it, unless
      // another id of the same process still names the block.
      bool other = false;
      for (auto& [n, o] : p.handles.objects())
        if (o->kind == Handle::Kind::SharedBlock && o->shm == hd.shm) other = true;
      if (!other) hd.shm->holder_tid = 0;
    }
  } else if (hd.kind == Handle::Kind::Sound) {
    sound_close(machine, *hd.sound);
  }
}

void IpcState::release(Process& p) {
  for (auto& [n, hd] : p.handles.objects()) {
    if (hd->kind == Handle::Kind::Sound) sound_close(machine, *hd->sound);
    // The process's memory goes as a whole: its windows need no unmapping.
    if (hd->kind == Handle::Kind::SharedBlock && hd->shm->holder_tid && p.thread(hd->shm->holder_tid))
      hd->shm->holder_tid = 0;
  }
  p.handles.clear();  // closes whatever files the process left open
  signals_raised.erase(p.pid);
  signals.erase(p.pid);
}

void IpcState::forked(Process& parent, Process& child) {
  // The child's memory holds the parent's signal-return code at the same
  // place; no scan is under way in the child's one thread.
  if (auto it = signals.find(parent.pid); it != signals.end()) {
    signals[child.pid].back = it->second.back;
    signals[child.pid].busy = it->second.busy;
  }
}

size_t IpcState::open_handles() const {
  size_t n = 0;
  for (Process* p : machine.processes()) n += p->handles.object_count();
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

IpcState& ipc_state(Machine& m) { return m.ipc(); }

}  // namespace quoll::kernel
