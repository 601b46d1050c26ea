/* Processes, threads, memory, delays and the arithmetic services. Included by <quoll.h>. */
#ifndef QUOLL_PROC_H
#define QUOLL_PROC_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_PROC_H */
