// The array sort: quicksort with the first entry of each range as pivot,
// entries moved only by whole-entry swaps through one scratch entry per
// call. Programs see the order in which the comparison function is called
// (and how often), so the partition keeps its exact sequence of compares.
#include "ulib.h"

extern "C" {
typedef int (*QS_CMP_FUNC)(const void* pA, const void* pB);
void qsort(void* pBase, int nElements, int nEntSize, QS_CMP_FUNC pCmpFunc);
void internal_qsort(void* pBase, int nElements, int nEntSize, QS_CMP_FUNC pCmpFunc,
                    void* pTempEnt);                                           // internal
void swap_qs_ent(uint32_t dwBase, int nEntSize, int nA, int nB, void* pTempEnt);  // internal
}

namespace {
char* entry(void* pBase, int nEntSize, int n) { return static_cast<char*>(pBase) + nEntSize * n; }
}  // namespace

extern "C" void swap_qs_ent(uint32_t dwBase, int nEntSize, int nA, int nB, void* pTempEnt) {
  void* pBase = reinterpret_cast<void*>(static_cast<uintptr_t>(dwBase));
  memcpy(pTempEnt, entry(pBase, nEntSize, nA), nEntSize);
  memcpy(entry(pBase, nEntSize, nA), entry(pBase, nEntSize, nB), nEntSize);
  memcpy(entry(pBase, nEntSize, nB), pTempEnt, nEntSize);
}

// Each pass partitions one range around its first entry and leaves two
// ranges that do not overlap. The smaller one is sorted by a nested call and
// the larger one by the next pass, so the nesting stays below log2(n) even
// for sorted input, which peels one entry off per pass; the compares made
// are the same as when both ranges are nested in turn.
extern "C" void internal_qsort(void* pBase, int nElements, int nEntSize, QS_CMP_FUNC pCmpFunc,
                               void* pTempEnt) {
  for (;;) {
    int n = nElements;
    uint32_t dwBase = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pBase));
    if (n <= 1) return;
    if (n == 2) {
      int nR = pCmpFunc(entry(pBase, nEntSize, 0), entry(pBase, nEntSize, 1));
      if (nR > 0) swap_qs_ent(dwBase, nEntSize, 0, 1, pTempEnt);
      return;
    }

    const void* pPivot = entry(pBase, nEntSize, 0);
    int nA = 1, nB = n - 1;
    for (;;) {
      // Stops on the first entry greater than the pivot, or at n.
      while (nA < n && pCmpFunc(pPivot, entry(pBase, nEntSize, nA)) >= 0) ++nA;
      // Stops on the first entry less than the pivot, or at 0.
      while (nB >= 1 && pCmpFunc(pPivot, entry(pBase, nEntSize, nB)) <= 0) --nB;
      if (nA >= nB) break;
      swap_qs_ent(dwBase, nEntSize, nA, nB, pTempEnt);
      ++nA;
      --nB;
    }
    if (nB > 0) {
      // The pivot moves to its place only when the entry at nB sorts after
      // it; an equal entry there stays put.
      if (pCmpFunc(pPivot, entry(pBase, nEntSize, nB)) > 0) swap_qs_ent(dwBase, nEntSize, 0, nB, pTempEnt);
    }

    // Below: e[0] .. e[nB-1], none when nB is 0. Above: e[nB+1] .. e[n-1].
    int nBelow = nB;
    void* pAbove = entry(pBase, nEntSize, nB + 1);
    int nAbove = n - nB - 1;
    if (nBelow < nAbove) {
      if (nBelow > 0) internal_qsort(pBase, nBelow, nEntSize, pCmpFunc, pTempEnt);
      pBase = pAbove;
      nElements = nAbove;
    } else {
      internal_qsort(pAbove, nAbove, nEntSize, pCmpFunc, pTempEnt);
      nElements = nBelow;
    }
  }
}

extern "C" void qsort(void* pBase, int nElements, int nEntSize, QS_CMP_FUNC pCmpFunc) {
  if (!pBase || nElements <= 1 || nEntSize <= 0 || !pCmpFunc) return;
  void* pTempEnt = malloc(static_cast<uint32_t>(nEntSize));
  if (!pTempEnt) return;  // nothing is reported: the array is left as it was
  internal_qsort(pBase, nElements, nEntSize, pCmpFunc, pTempEnt);
  free(pTempEnt);
}
