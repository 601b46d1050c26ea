/* The memory and string functions done one byte at a time, the way the
 * library did them before its word loops, for ulib_bench to run beside the
 * library's own. Linked with the harness program's main, so the bench can
 * stop in main and call them. Built without builtins and without loop-to-call
 * rewriting, so that each stays the plain loop it reads as. */
#include <quoll.h>

/* A word store that may alias the byte buffer it fills. */
typedef uint32_t __attribute__((may_alias)) FILL_WORD;

void* bytewise_memset(void* pD, int byTe, long lSize) {
  uint8_t* p = (uint8_t*)pD;
  for (long i = 0; i < lSize; ++i) p[i] = (uint8_t)byTe;
  return pD;
}

void* bytewise_memcpy(void* pD, const void* pS, long lSize) {
  uint8_t* d = (uint8_t*)pD;
  const uint8_t* s = (const uint8_t*)pS;
  for (long i = 0; i < lSize; ++i) d[i] = s[i];
  return pD;
}

int bytewise_memcmp(const void* pD, const void* pS, long lSize) {
  const uint8_t* a = (const uint8_t*)pD;
  const uint8_t* b = (const uint8_t*)pS;
  for (long i = 0; i < lSize; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

int bytewise_strlen(const char* pS) {
  int n = 0;
  while (pS[n] != 0) ++n;
  return n;
}

/* memset as it was before the unrolled loop: aligned words one to a turn
 * between the leading and trailing bytes, from 32 bytes on. */
void* wordwise_memset_before(void* pD, int byTe, long lSize) {
  uint8_t* p = (uint8_t*)pD;
  uint8_t by = (uint8_t)byTe;
  if (lSize < 32) return bytewise_memset(pD, byTe, lSize);
  long nHead = (long)((4u - ((uintptr_t)p & 3u)) & 3u);
  long nBody = (lSize - nHead) / 4;
  long nTail = lSize - nHead - 4 * nBody;
  bytewise_memset(p, by, nHead);
  p += nHead;
  uint32_t dwFill = 0x01010101u * by;
  FILL_WORD* pW = (FILL_WORD*)p;
  for (long i = 0; i < nBody; ++i) pW[i] = dwFill;
  bytewise_memset(p + 4 * nBody, by, nTail);
  return pD;
}
