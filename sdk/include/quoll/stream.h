/* Buffered input streams. Included by <quoll.h>. */
#ifndef QUOLL_STREAM_H
#define QUOLL_STREAM_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_STREAM_H */
