/* clock: the time of day across a delay of 1500 ms, as get_time gives it;
 * prints the year of the first reading and the milliseconds between, and
 * the processor's use (kx_cpu_usage) over the delay and over a busy loop. */
#include <quoll.h>

static uint64_t ms_of_day(const SYS_TIME* t) {
  return ((t->dwHour * 60ull + t->dwMinute) * 60 + t->dwSecond) * 1000 + t->dwMilliSecond;
}

int main(void) {
  SYS_TIME a, b;
  if (get_time(&a) != 0) return 1;
  kx_cpu_usage(1);
  delay(1500);
  int idle = kx_cpu_usage(1);
  for (volatile int i = 0; i < 2000000; i = i + 1) {
  }
  int busy = kx_cpu_usage(1);
  if (get_time(&b) != 0) return 2;
  uint64_t from = ms_of_day(&a), to = ms_of_day(&b);
  if (to < from) to += 86400000;  /* past midnight */
  printf("year %u elapsed %u usage %d %d\n", (unsigned)a.dwYear, (unsigned)(to - from), idle, busy);
  return 0;
}
