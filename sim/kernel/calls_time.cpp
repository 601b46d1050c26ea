// Delays and the time of day, on the run's clock (virtual or real: see
// scheduler.h).
#include <sys/time.h>
#include <time.h>

#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

// The thread waits until the clock reaches the deadline. When every thread
// waits, a virtual clock jumps to the earliest deadline, so a delay costs no
// host time; with the real clock the run sleeps until then. A delay of 0
// returns at once.
CallResult sys_delay(Call& c) {
  uint32_t ms = c.word(0);
  if (ms == 0) return CallResult::of(0);
  uint64_t until = c.machine.now_ms() + ms;
  Machine& m = c.machine;
  c.thread.deadline = until;
  c.thread.wait_reason = "in delay(" + std::to_string(ms) + ")";
  c.thread.wait = [&m, until]() -> std::optional<int32_t> {
    if (m.now_ms() >= until) return 0;
    return std::nullopt;
  };
  return CallResult::block();
}

// The time record: eight 32-bit words, year, month (1-12), day (1-31),
// hour, minute, second, millisecond, day of the week (0 = Sunday).
constexpr uint32_t kTimeWords = 8;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Virtual time starts at 2000-01-01 00:00:00.000, a Saturday.
constexpr int64_t kVirtualEpochDays = 10957;

CallResult sys_get_time(Call& c) {
  uint32_t pt = c.word(0);
  if (!c.memory().valid(pt, 4 * kTimeWords)) return CallResult::failure();
  uint32_t w[kTimeWords];
  if (c.machine.real_clock()) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm {};
    localtime_r(&secs, &tm);
    w[0] = static_cast<uint32_t>(tm.tm_year + 1900);
    w[1] = static_cast<uint32_t>(tm.tm_mon + 1);
    w[2] = static_cast<uint32_t>(tm.tm_mday);
    w[3] = static_cast<uint32_t>(tm.tm_hour);
    w[4] = static_cast<uint32_t>(tm.tm_min);
    w[5] = static_cast<uint32_t>(tm.tm_sec);
    w[6] = static_cast<uint32_t>(tv.tv_usec / 1000);
    w[7] = static_cast<uint32_t>(tm.tm_wday);
  } else {
    uint64_t ms = c.machine.now_ms();
    int64_t days = static_cast<int64_t>(ms / 86400000) + kVirtualEpochDays;
    uint64_t in_day = ms % 86400000;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    w[0] = static_cast<uint32_t>(y);
    w[1] = m;
    w[2] = d;
    w[3] = static_cast<uint32_t>(in_day / 3600000);
    w[4] = static_cast<uint32_t>(in_day / 60000 % 60);
    w[5] = static_cast<uint32_t>(in_day / 1000 % 60);
    w[6] = static_cast<uint32_t>(in_day % 1000);
    w[7] = static_cast<uint32_t>((days + 4) % 7);  // 1970-01-01 was a Thursday
  }
  for (uint32_t i = 0; i < kTimeWords; ++i) c.memory().write32(pt + 4 * i, w[i]);
  return CallResult::of(0);
}

}  // namespace

void register_time_calls(Dispatcher& d) {
  d.set_handler(Kcall::DELAY, &sys_delay);
  d.set_handler_at_once(Kcall::GET_TIME, &sys_get_time);
}

}  // namespace quoll::kernel
