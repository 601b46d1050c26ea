/* Signals. Included by <quoll.h>. */
#ifndef QUOLL_SIGNAL_H
#define QUOLL_SIGNAL_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_SIGNAL_H */
