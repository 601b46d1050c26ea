/*
 * Owns the machine's processes through unique_ptr, so the pointers handed out stay good while the
 * vector grows and end only when a process is dropped.
 */
#include "kernel/process_table.h"

#include <algorithm>

namespace quoll::kernel {

Process& ProcessTable::add(std::unique_ptr<Process> p) {
  Process& ref = *p;
  // Only a parentless process can claim first_pid_, and only while it is 0, which stands for none
  // yet.
  if (!first_pid_ && !p->parent) first_pid_ = p->pid;
  procs_.push_back(std::move(p));
  return ref;
}

void ProcessTable::drop_last() {
  if (!procs_.empty()) {
    // Clearing it lets the next parentless process take the place of the one that failed to start.
    if (procs_.back()->pid == first_pid_) first_pid_ = 0;
    procs_.pop_back();
  }
}

Process* ProcessTable::find(uint32_t pid) const {
  for (auto& p : procs_)
    if (p->pid == pid) return p.get();
  return nullptr;
}

std::vector<Process*> ProcessTable::all() const {
  std::vector<Process*> r;
  r.reserve(procs_.size());
  for (auto& p : procs_) r.push_back(p.get());
  return r;
}

bool ProcessTable::all_ended() const {
  return std::all_of(procs_.begin(), procs_.end(), [](auto& p) { return p->exited; });
}

void ProcessTable::reap() {
  std::vector<const Process*> gone;
  for (auto& p : procs_) {
    if (!p->exited || !p->parent || p->injected_calls > 0) continue;
    // Nothing is erased during this loop, so find still sees every parent.
    Process* parent = find(p->parent);
    if (p->reaped || !parent || parent->exited) gone.push_back(p.get());
  }
  if (gone.empty()) return;
  // A parent dropped now leaves its ended children for the next pass.
  std::erase_if(procs_, [&](const std::unique_ptr<Process>& p) {
    return std::find(gone.begin(), gone.end(), p.get()) != gone.end();
  });
}

}  // namespace quoll::kernel
