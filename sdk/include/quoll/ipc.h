/* Semaphores, events, shared memory and sound. Included by <quoll.h>. */
#ifndef QUOLL_IPC_H
#define QUOLL_IPC_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_IPC_H */
