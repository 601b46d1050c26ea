// Shared memory (calls 12 to 18): named blocks of zeroed pages that every
// process attaching them maps, each at an address of its own, all seeing
// the same bytes; and a lock per block that one thread at a time holds.
#include <algorithm>

#include "kernel/ipc.h"

namespace quoll::kernel {

namespace {

// A lock whose holder has ended is free.
bool lock_free(Machine& m, SharedBlock& b) {
  if (b.holder_tid == 0) return true;
  for (Process* p : m.processes())
    if (Thread* t = p->thread(b.holder_tid)) {
      if (t->state != ThreadState::Exited && !p->exited) return false;
      break;
    }
  b.holder_tid = 0;
  return true;
}

Handle* block_of(Call& c, int i) {
  return ipc_state(c.machine).find(c.process, c.word(i), Handle::Kind::SharedBlock);
}

CallResult sys_shmem_create(Call& c) {
  auto name = c.string(0, kMaxObjectName);
  uint32_t size = c.word(1);
  if (!name || size == 0 || size > c.machine.options().limits.shared_block) return CallResult::failure();
  IpcState& st = ipc_state(c.machine);
  if (!name->empty()) {
    auto it = st.blocks.find(*name);
    if (it != st.blocks.end() && !it->second.expired()) return CallResult::failure();
  }
  uint64_t bytes = (uint64_t(size) + cpu::kPageSize - 1) / cpu::kPageSize * cpu::kPageSize;
  const auto& budget = c.machine.memory_budget();
  // Refused before the host makes a page; given back when the block goes.
  if (!budget->take(bytes)) return CallResult::failure();
  BudgetCharge charge(budget, bytes);
  auto b = std::make_shared<SharedBlock>();
  b->charge = std::move(charge);
  b->name = *name;
  b->size = size;
  b->pages = std::make_shared<cpu::HostPages>(size);
  if (!name->empty()) st.blocks[*name] = b;
  Handle h;
  h.kind = Handle::Kind::SharedBlock;
  h.shm = b;
  return CallResult::of(static_cast<int32_t>(st.add(c.process, std::move(h))));
}

CallResult sys_shmem_find(Call& c) {
  auto name = c.string(0, kMaxObjectName);
  if (!name || name->empty()) return CallResult::failure();
  IpcState& st = ipc_state(c.machine);
  auto it = st.blocks.find(*name);
  if (it == st.blocks.end()) return CallResult::failure();
  auto b = it->second.lock();
  if (!b) {
    st.blocks.erase(it);
    return CallResult::failure();
  }
  Handle h;
  h.kind = Handle::Kind::SharedBlock;
  h.shm = b;
  return CallResult::of(static_cast<int32_t>(st.add(c.process, std::move(h))));
}

CallResult sys_shmem_close(Call& c) {
  if (!block_of(c, 0)) return CallResult::failure();
  ipc_state(c.machine).close(c.process, c.word(0));
  return CallResult::of(0);
}

// pAddr: where the kernel stores the address of the new window.
CallResult sys_shmem_attach(Call& c) {
  Handle* h = block_of(c, 0);
  uint32_t where = c.word(1);
  Memory& mem = c.memory();
  if (!h || !mem.allows(where, 4, cpu::kWrite)) return CallResult::failure();
  std::string label = "shared memory " + (h->shm->name.empty() ? std::string("(unnamed)") : "'" + h->shm->name + "'");
  auto base = mem.attach(h->shm->pages, cpu::kRead | cpu::kWrite, label);
  if (!base) return CallResult::failure();
  mem.write32(where, *base);
  h->mappings.push_back(*base);
  return CallResult::of(0);
}

// dwAddr: the window's address, as attach stored it.
CallResult sys_shmem_detach(Call& c) {
  Handle* h = block_of(c, 0);
  if (!h) return CallResult::failure();
  uint32_t base = c.word(1);
  auto it = std::find(h->mappings.begin(), h->mappings.end(), base);
  if (it == h->mappings.end()) return CallResult::failure();
  h->mappings.erase(it);
  c.memory().release(base);
  return CallResult::of(0);
}

CallResult sys_shmem_lock(Call& c) {
  Handle* h = block_of(c, 0);
  if (!h) return CallResult::failure();
  std::shared_ptr<SharedBlock> b = h->shm;
  Machine& m = c.machine;
  Process* p = &c.process;
  uint32_t tid = c.thread.tid, id = c.word(0);
  // Not recursive: a second lock by the holder would wait for itself.
  if (b->holder_tid == tid) return CallResult::failure();
  if (lock_free(m, *b) && b->lockers.empty(m)) {
    b->holder_tid = tid;
    return CallResult::of(0);
  }
  b->lockers.add(tid);
  c.thread.wait_reason = "on the lock of shared memory " + (b->name.empty() ? "(unnamed)" : "'" + b->name + "'");
  c.thread.wait = [&m, b, p, tid, id]() -> std::optional<int32_t> {
    Handle* h = ipc_state(m).find(*p, id, Handle::Kind::SharedBlock);
    if (!h || h->shm != b) {
      b->lockers.remove(tid);
      return -1;
    }
    if (lock_free(m, *b) && b->lockers.first(m, tid)) {
      b->lockers.remove(tid);
      b->holder_tid = tid;
      return 0;
    }
    return std::nullopt;
  };
  return CallResult::block();
}

CallResult sys_shmem_unlock(Call& c) {
  Handle* h = block_of(c, 0);
  if (!h || h->shm->holder_tid != c.thread.tid) return CallResult::failure();
  h->shm->holder_tid = 0;
  return CallResult::of(0);
}

}  // namespace

void register_shm_calls(Dispatcher& d) {
  d.set_handler(Kcall::SHMEM_CREATE, &sys_shmem_create);
  d.set_handler(Kcall::SHMEM_CLOSE, &sys_shmem_close);
  d.set_handler(Kcall::SHMEM_ATTACH, &sys_shmem_attach);
  d.set_handler(Kcall::SHMEM_DETACH, &sys_shmem_detach);
  d.set_handler(Kcall::SHMEM_FIND, &sys_shmem_find);
  d.set_handler(Kcall::SHMEM_LOCK, &sys_shmem_lock);
  d.set_handler(Kcall::SHMEM_UNLOCK, &sys_shmem_unlock);
}

}  // namespace quoll::kernel
