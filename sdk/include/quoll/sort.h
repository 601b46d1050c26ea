/* Sorting. Included by <quoll.h>. */
#ifndef QUOLL_SORT_H
#define QUOLL_SORT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_SORT_H */
