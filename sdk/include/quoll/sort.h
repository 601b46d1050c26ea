/* Sorting. Included by <quoll.h>. */
#ifndef QUOLL_SORT_H
#define QUOLL_SORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sorts nElements entries of nEntSize bytes from pBase in place into
 * ascending order under pCmpFunc (negative: a before b; 0: equal; positive:
 * a after b). Not stable. Both arguments of pCmpFunc point into the array;
 * the first is always the pivot of the range being partitioned. Nothing
 * happens for a null pBase or pCmpFunc, fewer than two entries, a size of 0
 * or less, or when the one scratch entry cannot be allocated. */
void qsort(void* pBase, int nElements, int nEntSize, int (*pCmpFunc)(const void* pA, const void* pB));

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_SORT_H */
