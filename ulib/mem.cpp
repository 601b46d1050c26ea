// Memory blocks: fill, copy and compare.
//
// Sizes are signed: a size of zero or less means no work, so a caller that
// computes a negative length by mistake changes nothing.
#include "ulib.h"

// These loops are the library's memset and memcpy: the compiler must not
// turn them back into calls of the functions they implement.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

namespace {

// A 32-bit load or store that may alias any byte buffer. The word loops
// below read each word only after the word before it is stored: the
// compiler may not reorder accesses that may alias.
typedef uint32_t __attribute__((may_alias)) FILL_WORD;

// Below this size the word loops save nothing.
constexpr long kWordMin = 16;

void fill_bytes(uint8_t* pD, uint8_t by, long lSize) {
  for (long i = 0; i < lSize; ++i) pD[i] = by;
}

void copy_bytes(uint8_t* pD, const uint8_t* pS, long lSize) {
  for (long i = 0; i < lSize; ++i) pD[i] = pS[i];
}

// Bytes to the next word boundary of p (0..3).
long to_word(const void* p) {
  return static_cast<long>((4u - (reinterpret_cast<uintptr_t>(p) & 3u)) & 3u);
}

}  // namespace

// Fills of kWordMin bytes or more store aligned words, four to a turn of the
// loop, between at most three leading and trailing bytes; the bytes changed
// are exactly pD .. pD + lSize - 1, as with a byte-by-byte fill.
extern "C" void* memset(void* pD, int byTe, long lSize) {
  uint8_t* p = static_cast<uint8_t*>(pD);
  uint8_t by = static_cast<uint8_t>(byTe);
  if (lSize < kWordMin) {
    fill_bytes(p, by, lSize);
    return pD;
  }
  long nHead = to_word(p);
  fill_bytes(p, by, nHead);
  p += nHead;
  lSize -= nHead;
  uint32_t dwFill = 0x01010101u * by;
  FILL_WORD* pW = reinterpret_cast<FILL_WORD*>(p);
  for (long n = lSize / 16; n > 0; --n, pW += 4) {
    pW[0] = dwFill;
    pW[1] = dwFill;
    pW[2] = dwFill;
    pW[3] = dwFill;
  }
  for (long n = (lSize & 15) / 4; n > 0; --n) *pW++ = dwFill;
  fill_bytes(reinterpret_cast<uint8_t*>(pW), by, lSize & 3);
  return pD;
}

// Upward, one byte at a time in effect: a move to a lower, overlapping
// address is correct, and a move to a higher one reads bytes it has already
// written (callers shifting a buffer down rely on the first; nobody may rely
// on anything else). Words give the same bytes wherever the destination is
// not 1 to 3 bytes above the source: each word read lies wholly below the
// word written before it or wholly above it, as its bytes would one by one.
// Only those three distances repeat a pattern shorter than a word, and they
// take the byte loop.
extern "C" void* memcpy(void* pD, const void* pS, long lSize) {
  uint8_t* d = static_cast<uint8_t*>(pD);
  const uint8_t* s = static_cast<const uint8_t*>(pS);
  uintptr_t dwAbove = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);
  if (lSize < kWordMin || (dwAbove >= 1 && dwAbove <= 3)) {
    copy_bytes(d, s, lSize);
    return pD;
  }
  long nHead = to_word(d);
  copy_bytes(d, s, nHead);
  d += nHead;
  s += nHead;
  lSize -= nHead;
  FILL_WORD* pW = reinterpret_cast<FILL_WORD*>(d);
  const FILL_WORD* pR = reinterpret_cast<const FILL_WORD*>(s);
  for (long n = lSize / 16; n > 0; --n, pW += 4, pR += 4) {
    pW[0] = pR[0];
    pW[1] = pR[1];
    pW[2] = pR[2];
    pW[3] = pR[3];
  }
  for (long n = (lSize & 15) / 4; n > 0; --n) *pW++ = *pR++;
  copy_bytes(reinterpret_cast<uint8_t*>(pW), reinterpret_cast<const uint8_t*>(pR), lSize & 3);
  return pD;
}

// Bytes compare as unsigned values here, unlike the characters of strcmp.
// Equal words are passed over whole; the first unequal one is compared a
// byte at a time.
extern "C" int memcmp(const void* pD, const void* pS, long lSize) {
  const uint8_t* a = static_cast<const uint8_t*>(pD);
  const uint8_t* b = static_cast<const uint8_t*>(pS);
  long i = 0;
  if (lSize >= kWordMin) {
    long nHead = to_word(a);
    for (; i < nHead; ++i)
      if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    // Two words a turn, one branch for both; the unequal pair is then met
    // again a word at a time.
    for (; i + 8 <= lSize; i += 8) {
      const FILL_WORD* pA = reinterpret_cast<const FILL_WORD*>(a + i);
      const FILL_WORD* pB = reinterpret_cast<const FILL_WORD*>(b + i);
      if (((pA[0] ^ pB[0]) | (pA[1] ^ pB[1])) != 0) break;
    }
    for (; i + 4 <= lSize; i += 4)
      if (*reinterpret_cast<const FILL_WORD*>(a + i) != *reinterpret_cast<const FILL_WORD*>(b + i)) break;
  }
  for (; i < lSize; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}
