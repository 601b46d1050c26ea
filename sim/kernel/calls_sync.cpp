// Semaphores (calls 27 to 31) and events (65 to 68): named, counting, with
// waits that block the calling thread. Waiters are served in the order they
// came; a wait whose handle is closed meanwhile ends with -1.
#include <limits>

#include "kernel/ipc.h"

namespace quoll::kernel {

namespace {

// As a time-out it sets no end to the wait: only a taken raise or the loss of the handle ends it.
constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr int32_t kTimedOut = 1;

// An empty string is a good result and means an unnamed object; only nullopt is a failure, so
// callers test the optional before they look at the text.
std::optional<std::string> object_name(Call& c, int i) { return c.string(i, kMaxObjectName); }

std::string shown(const std::string& name) { return name.empty() ? "(unnamed)" : "'" + name + "'"; }

// ---------------------------------------------------------------- semaphores

CallResult sys_sem_create(Call& c) {
  auto name = object_name(c, 0);
  int32_t max = c.integer(1);
  // A word of 0x80000000 or more turns negative here and is refused below.
  int32_t initial = static_cast<int32_t>(c.word(2));
  if (!name || max <= 0 || initial < 0 || initial > max) return CallResult::failure();
  IpcState& st = ipc_state(c.machine);
  if (!name->empty()) {
    auto it = st.semaphores.find(*name);
    // The table holds weak references, so an entry can outlast its semaphore. A name whose
    // semaphore is gone may be used again, while a live one makes the call fail; sys_create_event
    // joins the live object instead.
    if (it != st.semaphores.end() && !it->second.expired()) return CallResult::failure();
  }
  auto s = std::make_shared<Semaphore>();
  s->name = *name;
  s->count = initial;
  s->max = max;
  if (!name->empty()) st.semaphores[*name] = s;
  Handle h;
  h.kind = Handle::Kind::Semaphore;
  h.sem = s;
  return CallResult::of(static_cast<int32_t>(st.add(c.process, std::move(h))));
}

CallResult sys_sem_open(Call& c) {
  auto name = object_name(c, 0);
  if (!name || name->empty()) return CallResult::failure();
  IpcState& st = ipc_state(c.machine);
  auto it = st.semaphores.find(*name);
  if (it == st.semaphores.end()) return CallResult::failure();
  auto s = it->second.lock();
  if (!s) {
    // The last owner is gone, so the stale entry is dropped and the name counts as unknown.
    st.semaphores.erase(it);
    return CallResult::failure();
  }
  Handle h;
  h.kind = Handle::Kind::Semaphore;
  h.sem = s;
  return CallResult::of(static_cast<int32_t>(st.add(c.process, std::move(h))));
}

// Closes the caller's handle in argument 0 if it is one of that kind.
CallResult close_handle(Call& c, Handle::Kind kind) {
  IpcState& st = ipc_state(c.machine);
  // The kind is checked before closing, so a semaphore call cannot close an event's handle, nor
  // the reverse.
  if (!st.find(c.process, c.word(0), kind)) return CallResult::failure();
  st.close(c.process, c.word(0));
  return CallResult::of(0);
}

CallResult sys_sem_close(Call& c) { return close_handle(c, Handle::Kind::Semaphore); }

CallResult sys_sem_post(Call& c) {
  IpcState& st = ipc_state(c.machine);
  Handle* h = st.find(c.process, c.word(0), Handle::Kind::Semaphore);
  if (!h) return CallResult::failure();
  // A count of 0 posts one. The sum is kept in 64 bits so that a word above the int32 range stays
  // a large positive number and fails the test against the room left.
  int64_t n = c.word(1) == 0 ? 1 : static_cast<int64_t>(c.word(1));
  Semaphore& s = *h->sem;
  // All or nothing: with max 5 and count 3, a post of 2 succeeds, and a post of 3 fails and leaves
  // the count at 3.
  if (n > static_cast<int64_t>(s.max) - s.count) return CallResult::failure();
  s.count += static_cast<int32_t>(n);
  return CallResult::of(0);
}

CallResult sys_sem_wait(Call& c) {
  IpcState& st = ipc_state(c.machine);
  uint32_t handle = c.word(0);
  Handle* h = st.find(c.process, handle, Handle::Kind::Semaphore);
  if (!h) return CallResult::failure();
  std::shared_ptr<Semaphore> s = h->sem;
  Machine& m = c.machine;
  // A positive count is not enough: a newcomer must not overtake threads already queued.
  if (s->count > 0 && s->waiters.empty(m)) {
    --s->count;
    return CallResult::of(0);
  }
  Process* p = &c.process;
  uint32_t tid = c.thread.tid;
  s->waiters.add(tid);
  c.thread.wait_reason = "on semaphore " + shown(s->name);
  c.thread.wait = [&m, s, p, tid, handle]() -> std::optional<int32_t> {
    // The handle is looked up anew on each check, since it may be closed during the wait.
    // Comparing the object too catches a handle value that now names another semaphore; the
    // captured shared_ptr keeps the old one alive for that.
    Handle* h = ipc_state(m).find(*p, handle, Handle::Kind::Semaphore);
    if (!h || h->sem != s) {
      s->waiters.remove(tid);
      return -1;
    }
    // With count 1 and threads 7 and 9 queued in that order, 7 takes the unit and 9 stays blocked
    // until another post.
    if (s->count > 0 && s->waiters.first(m, tid)) {
      s->waiters.remove(tid);
      --s->count;
      return 0;
    }
    return std::nullopt;
  };
  return CallResult::block();
}

// ---------------------------------------------------------------- events

CallResult sys_create_event(Call& c) {
  auto name = object_name(c, 0);
  if (!name) return CallResult::failure();
  IpcState& st = ipc_state(c.machine);
  std::shared_ptr<Event> e;
  if (!name->empty()) {
    auto it = st.events.find(*name);
    // Yields null when the event has expired; a new one is then made and replaces the entry.
    if (it != st.events.end()) e = it->second.lock();
  }
  if (!e) {
    e = std::make_shared<Event>();
    e->name = *name;
    if (!name->empty()) st.events[*name] = e;
  }
  Handle h;
  h.kind = Handle::Kind::Event;
  h.event = e;
  return CallResult::of(static_cast<int32_t>(st.add(c.process, std::move(h))));
}

CallResult sys_close_event(Call& c) { return close_handle(c, Handle::Kind::Event); }

CallResult sys_inc_event(Call& c) {
  IpcState& st = ipc_state(c.machine);
  Handle* h = st.find(c.process, c.word(0), Handle::Kind::Event);
  if (!h) return CallResult::failure();
  // At the int32 maximum the raise is dropped, yet the call still returns 0.
  if (h->event->count < std::numeric_limits<int32_t>::max()) ++h->event->count;
  return CallResult::of(0);
}

// Takes one raise of `e` for `tid` if it is its turn. Sound devices raise
// events as virtual time passes, so they are brought up to date first.
bool take(Machine& m, Event& e, uint32_t tid, bool queued) {
  sound_advance(m);
  if (e.count <= 0) return false;
  // A queued thread must be first in line; a newcomer needs an empty line, and its tid is not
  // looked at.
  if (queued ? !e.waiters.first(m, tid) : !e.waiters.empty(m)) return false;
  --e.count;
  return true;
}

CallResult sys_wait_event(Call& c) {
  IpcState& st = ipc_state(c.machine);
  uint32_t handle = c.word(0), timeout = c.word(1);
  Handle* h = st.find(c.process, handle, Handle::Kind::Event);
  if (!h) return CallResult::failure();
  std::shared_ptr<Event> e = h->event;
  Machine& m = c.machine;
  if (take(m, *e, 0, false)) return CallResult::of(0);
  // A time-out of 0 is a poll: the thread never joins the queue.
  if (timeout == 0) return CallResult::of(kTimedOut);
  std::optional<uint64_t> until;
  if (timeout != kForever) until = m.now_ms() + timeout;
  Process* p = &c.process;
  uint32_t tid = c.thread.tid;
  Thread& t = c.thread;
  e->waiters.add(tid);
  // The thread wakes at the time-out, or earlier when a sound device is due
  // to raise the event: the clock must stop there for it to be seen.
  auto next_wake = [&m, e, until]() {
    std::optional<uint64_t> wake = until;
    // With a time-out at 500 ms and a sound buffer ending at 120 ms, the thread wakes at 120. With
    // neither, there is no deadline.
    if (auto s = sound_next_raise(m, e.get()); s && (!wake || *s < *wake)) wake = s;
    return wake;
  };
  t.deadline = next_wake();
  t.wait_reason = "on event " + shown(e->name) +
                  (until ? " (time-out at " + std::to_string(*until) + " ms)" : std::string());
  t.wait = [&m, &t, e, p, tid, handle, until, next_wake]() -> std::optional<int32_t> {
    Handle* h = ipc_state(m).find(*p, handle, Handle::Kind::Event);
    // Checked before the count, so a wait whose handle is gone ends with -1 even if a raise is
    // there to take.
    if (!h || h->event != e) {
      e->waiters.remove(tid);
      return -1;
    }
    if (take(m, *e, tid, true)) {
      e->waiters.remove(tid);
      return 0;
    }
    // Tested after take, so a raise present at the very moment of the time-out still wins.
    if (until && m.now_ms() >= *until) {
      e->waiters.remove(tid);
      return kTimedOut;
    }
    // The old deadline may have passed without ending the wait, for instance when an earlier
    // waiter took the sound device's raise. The new one lies ahead of the clock: the time-out has
    // not been reached, and sound_next_raise answers at least 1 ms from now.
    t.deadline = next_wake();
    return std::nullopt;
  };
  return CallResult::block();
}

}  // namespace

void register_sync_calls(Dispatcher& d) {
  d.set_handler(Kcall::SEM_CREATE, &sys_sem_create);
  d.set_handler(Kcall::SEM_OPEN, &sys_sem_open);
  d.set_handler(Kcall::SEM_CLOSE, &sys_sem_close);
  d.set_handler(Kcall::SEM_POST, &sys_sem_post);
  d.set_handler(Kcall::SEM_WAIT, &sys_sem_wait);
  d.set_handler(Kcall::CREATE_EVENT, &sys_create_event);
  d.set_handler(Kcall::CLOSE_EVENT, &sys_close_event);
  d.set_handler(Kcall::WAIT_EVENT, &sys_wait_event);
  d.set_handler(Kcall::INC_EVENT, &sys_inc_event);
}

}  // namespace quoll::kernel
