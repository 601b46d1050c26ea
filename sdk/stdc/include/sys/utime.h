/* sys/utime.h of --std-c programs: the system's part of <utime.h>, which
 * newlib leaves to each system. Quoll's files keep no times, so utime
 * fails with ENOSYS (see sdk/stdc/syscalls.c). */
#ifndef _SYS_UTIME_H
#define _SYS_UTIME_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct utimbuf {
  time_t actime;
  time_t modtime;
};

int utime(const char* __path, const struct utimbuf* __times);

#ifdef __cplusplus
}
#endif

#endif /* _SYS_UTIME_H */
