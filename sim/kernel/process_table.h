// Every process of the machine, in the order they were made, and the ids
// of processes and threads (one counter, so an id names at most one of
// either). Ended processes leave the table once nobody can collect their
// exit code any more.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/process.h"

namespace quoll::kernel {

class ProcessTable {
 public:
  uint32_t next_id() { return next_id_++; }
  Process& add(std::unique_ptr<Process> p);
  // Takes out the process added last (its start failed).
  void drop_last();
  Process* find(uint32_t pid) const;
  std::vector<Process*> all() const;
  // The first process the host started: whose exit code a run ends with.
  uint32_t first_pid() const { return first_pid_; }
  bool all_ended() const;

  // Calls fn(Thread&) for every thread of every process still alive, in
  // table order, until fn returns true; returns whether one did.
  template <class Fn>
  bool any_live_thread(Fn&& fn) const {
    for (auto& p : procs_)
      if (!p->exited)
        for (auto& t : p->threads)
          if (fn(*t)) return true;
    return false;
  }
  template <class Fn>
  void each_live_thread(Fn&& fn) const {
    any_live_thread([&](Thread& t) {
      fn(t);
      return false;
    });
  }

  // Drops the processes that ended and whose exit code is collected, or
  // that nobody can collect it from (their parent ended). Processes the host
  // started stay: the host reads their end.
  void reap();

 private:
  std::vector<std::unique_ptr<Process>> procs_;
  uint32_t next_id_ = 1;
  uint32_t first_pid_ = 0;
};

}  // namespace quoll::kernel
