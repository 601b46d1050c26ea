/* limits.h of --std-c programs: newlib's (which takes the numeric limits
 * from the kit's freestanding limits.h), plus the GNU names of the long long
 * limits that newlib's own sources use. */
#include_next <limits.h>

#ifndef LONG_LONG_MAX
#define LONG_LONG_MAX __LONG_LONG_MAX__
#define LONG_LONG_MIN (-LONG_LONG_MAX - 1)
#define ULONG_LONG_MAX (LONG_LONG_MAX * 2ULL + 1)
#endif
