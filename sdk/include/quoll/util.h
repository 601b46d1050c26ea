/* Number conversion, I/O ports, wildcards and file names. Included by <quoll.h>. */
#ifndef QUOLL_UTIL_H
#define QUOLL_UTIL_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_UTIL_H */
