/* The current directory and path resolution. Included by <quoll.h>. */
#ifndef QUOLL_PATH_H
#define QUOLL_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_PATH_H */
