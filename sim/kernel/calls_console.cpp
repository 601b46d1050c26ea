// Console and keyboard calls: the screen (1, 34, 35, 38, 42, 47) and the
// keys (5, 6, 37).

#include <algorithm>
#include <ctime>

#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

constexpr size_t kMaxPrint = 1u << 20;

// How long a thread that waits for a terminal key sleeps in one scheduler
// pass when nothing else can run: poll returns as soon as a key comes, so
// this only bounds how late a wait of another thread that became ready in
// the same pass is noticed.
constexpr int kKeyPollMs = 100;
// A program that keeps asking kbhit after the key script is used up would
// poll for ever; after this many answers of 0 in a row it is ended.
constexpr uint32_t kKbhitPatience = 1000000;

CallResult sys_printf(Call& c) {
  auto s = c.string(0, kMaxPrint);
  if (!s) return CallResult::failure();
  c.machine.console().write(*s);
  return CallResult::of(static_cast<int32_t>(s->size()));
}

CallResult sys_get_xy(Call& c) {
  uint32_t px = c.word(0), py = c.word(1);
  if (!c.memory().valid(px, 4) || !c.memory().valid(py, 4)) return CallResult::failure();
  Console& con = c.machine.console();
  c.memory().write32(px, static_cast<uint32_t>(con.cursor_x()));
  c.memory().write32(py, static_cast<uint32_t>(con.cursor_y()));
  return CallResult::of(0);
}

CallResult sys_set_xy(Call& c) {
  return CallResult::of(c.machine.console().set_cursor(c.integer(0), c.integer(1)) ? 0 : -1);
}

CallResult sys_direct_disp_str(Call& c) {
  auto s = c.string(2, kMaxPrint);
  if (!s) return CallResult::failure();
  return CallResult::of(c.machine.console().show_at(c.integer(0), c.integer(1), *s) ? 0 : -1);
}

CallResult sys_del_line(Call& c) {
  return CallResult::of(c.machine.console().erase_line(c.integer(0), c.integer(1)) ? 0 : -1);
}

CallResult sys_is_gui_mode(Call&) { return CallResult::of(0); }

// ------------------------------------------------------------------ keys

std::string no_more_keys_reason(const Keyboard& kb) {
  switch (kb.source()) {
    case Keyboard::Source::Script: return "the key script is used up";
    case Keyboard::Source::Terminal: return "the terminal's input has ended";
    case Keyboard::Source::None: break;
  }
  return "no keys are given (no key script, and standard input is not a terminal)";
}

CallResult end_for_want_of_keys(Call& c, const char* doing) {
  c.machine.warn() << "the program " << doing << ", and " << no_more_keys_reason(c.machine.console().keyboard())
                   << "\n";
  c.machine.end_process(c.process, -1);
  return CallResult::gone();
}

// Delivers a key: getch_ex's state goes through the pointer, if it has one
// (null asks for none). The pointer was checked when the call came; a
// thread of the process may have unmapped it since.
int32_t deliver(Memory& mem, uint32_t state_ptr, const Key& k) {
  if (state_ptr != 0 && mem.valid(state_ptr, 4)) mem.write32(state_ptr, k.state);
  return static_cast<int32_t>(k.code);
}

bool others_can_run(Machine& m, const Thread& self, std::optional<uint64_t>& next_deadline) {
  bool any = false;
  m.any_live_thread([&](Thread& t) {
    if (&t == &self) return false;
    if (t.state == ThreadState::Runnable) any = true;
    if (t.state == ThreadState::Blocked && t.deadline && (!next_deadline || *t.deadline < *next_deadline))
      next_deadline = t.deadline;
    return false;
  });
  return any;
}

CallResult read_key(Call& c, uint32_t state_ptr) {
  if (state_ptr != 0 && !c.memory().valid(state_ptr, 4)) return CallResult::failure();
  Keyboard& kb = c.machine.console().keyboard();
  if (auto k = kb.take()) return CallResult::of(deliver(c.memory(), state_ptr, *k));
  if (kb.exhausted()) return end_for_want_of_keys(c, "waits for a key");
  // The terminal: the thread waits for a key. While something else can run
  // the wait only peeks; when nothing can, it sleeps in poll until a key
  // comes (or another thread's delay falls due), and it keeps a deadline
  // of "now" so that the scheduler neither takes it for a deadlock nor
  // moves the clock on its account.
  Machine& m = c.machine;
  Process& p = c.process;
  Thread& self = c.thread;
  c.thread.wait_reason = "for a key";
  c.thread.wait = [&m, &p, &self, state_ptr]() -> std::optional<int32_t> {
    Keyboard& kb = m.console().keyboard();
    if (auto k = kb.take()) return deliver(*p.memory, state_ptr, *k);
    std::optional<uint64_t> next;
    self.deadline.reset();
    if (kb.exhausted()) {
      // Left to the deadlock report, which ends the process and says why.
      self.wait_reason = "for a key, and " + no_more_keys_reason(kb);
      return std::nullopt;
    }
    if (others_can_run(m, self, next)) return std::nullopt;
    uint64_t now = m.now_ms();
    int wait_ms = kKeyPollMs;
    if (next) wait_ms = static_cast<int>(std::min<uint64_t>(*next > now ? *next - now : 0, kKeyPollMs));
    else self.deadline = now;
    kb.wait_for_input(wait_ms);
    if (auto k = kb.take()) {
      self.deadline.reset();
      return deliver(*p.memory, state_ptr, *k);
    }
    return std::nullopt;
  };
  return CallResult::block();
}

CallResult sys_getch(Call& c) { return read_key(c, 0); }
CallResult sys_getch_ex(Call& c) { return read_key(c, c.word(0)); }

CallResult sys_kbhit(Call& c) {
  Keyboard& kb = c.machine.console().keyboard();
  if (kb.ready()) {
    kb.empty_polls = 0;
    return CallResult::of(1);
  }
  if (kb.exhausted() && ++kb.empty_polls >= kKbhitPatience) {
    kb.empty_polls = 0;
    return end_for_want_of_keys(c, "keeps polling for a key");
  }
  return CallResult::of(0);
}

}  // namespace

void register_console_calls(Dispatcher& d) {
  d.set_handler_at_once(Kcall::PRINTF, &sys_printf);
  d.set_handler(Kcall::GETCH, &sys_getch);
  d.set_handler(Kcall::GETCH_EX, &sys_getch_ex);
  d.set_handler_at_once(Kcall::GET_XY, &sys_get_xy);
  d.set_handler(Kcall::SET_XY, &sys_set_xy);
  d.set_handler(Kcall::KBHIT, &sys_kbhit);
  d.set_handler(Kcall::DIRECT_DISP_STR, &sys_direct_disp_str);
  d.set_handler(Kcall::DEL_LINE, &sys_del_line);
  d.set_handler_at_once(Kcall::IS_GUI_MODE, &sys_is_gui_mode);
}

}  // namespace quoll::kernel
