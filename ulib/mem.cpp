// Memory blocks: fill, copy and compare.
//
// Sizes are signed: a size of zero or less means no work, so a caller that
// computes a negative length by mistake changes nothing.
#include "ulib.h"

// These loops are the library's memset and memcpy: the compiler must not
// turn them back into calls of the functions they implement.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

namespace {

// A 32-bit store that may alias any byte buffer.
typedef uint32_t __attribute__((may_alias)) FILL_WORD;

void fill_bytes(uint8_t* pD, uint8_t by, long lSize) {
  for (long i = 0; i < lSize; ++i) pD[i] = by;
}

}  // namespace

// Fills of 32 bytes or more store aligned words between at most three
// leading and three trailing bytes; the bytes changed are exactly
// pD .. pD + lSize - 1, as with a byte-by-byte fill.
extern "C" void* memset(void* pD, int byTe, long lSize) {
  uint8_t* p = static_cast<uint8_t*>(pD);
  uint8_t by = static_cast<uint8_t>(byTe);
  if (lSize < 32) {
    fill_bytes(p, by, lSize);
    return pD;
  }
  long nHead = static_cast<long>((4u - (reinterpret_cast<uintptr_t>(p) & 3u)) & 3u);
  long nBody = (lSize - nHead) / 4;
  long nTail = lSize - nHead - 4 * nBody;
  fill_bytes(p, by, nHead);
  p += nHead;
  FILL_WORD dwFill = 0x01010101u * by;
  FILL_WORD* pW = reinterpret_cast<FILL_WORD*>(p);
  for (long i = 0; i < nBody; ++i) pW[i] = dwFill;
  fill_bytes(p + 4 * nBody, by, nTail);
  return pD;
}

// Upward, one byte at a time: a move to a lower, overlapping address is
// correct, and a move to a higher one reads bytes it has already written
// (callers shifting a buffer down rely on the first; nobody may rely on
// anything else).
extern "C" void* memcpy(void* pD, const void* pS, long lSize) {
  uint8_t* d = static_cast<uint8_t*>(pD);
  const uint8_t* s = static_cast<const uint8_t*>(pS);
  for (long i = 0; i < lSize; ++i) d[i] = s[i];
  return pD;
}

// Bytes compare as unsigned values here, unlike the characters of strcmp.
extern "C" int memcmp(const void* pD, const void* pS, long lSize) {
  const uint8_t* a = static_cast<const uint8_t*>(pD);
  const uint8_t* b = static_cast<const uint8_t*>(pS);
  for (long i = 0; i < lSize; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}
