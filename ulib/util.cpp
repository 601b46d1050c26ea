// Strings and character classes.
//
// Characters are signed: a byte of 0x80 or more is a negative value, so it
// sorts before every ASCII character in strcmp and is in no class. Only the
// ASCII letters fold, 32 apart; there is no locale.
#include "ulib.h"

#pragma GCC optimize("no-tree-loop-distribute-patterns")

namespace {

// A 32-bit load that may alias any byte buffer.
typedef uint32_t __attribute__((may_alias)) SCAN_WORD;

// strcmpi's copies: 511 characters and the NUL each.
constexpr int kFoldChunk = 511;

// Copies at most nMax characters of pT and a NUL; returns how many
// characters were copied.
int copy_chunk(char* pS, const char* pT, int nMax) {
  int n = 0;
  while (n < nMax && pT[n] != 0) {
    pS[n] = pT[n];
    ++n;
  }
  pS[n] = 0;
  return n;
}

}  // namespace

// Reads aligned pairs of words once the string reaches an 8-byte boundary:
// a pair never crosses a page, so it reads nothing that the byte holding the
// NUL would not reach, and its bytes after the NUL count for nothing. Two
// words a turn halve the loop's branches, which is what the loop costs.
extern "C" int strlen(const char* pS) {
  const char* p = pS;
  for (; (reinterpret_cast<uintptr_t>(p) & 7u) != 0; ++p)
    if (*p == 0) return static_cast<int>(p - pS);
  const SCAN_WORD* pW = reinterpret_cast<const SCAN_WORD*>(p);
  for (;; pW += 2) {
    uint32_t v = pW[0], w = pW[1];
    // Nonzero exactly when some byte of v or w is zero.
    if ((((v - 0x01010101u) & ~v) | ((w - 0x01010101u) & ~w)) & 0x80808080u) break;
  }
  for (p = reinterpret_cast<const char*>(pW); *p != 0; ++p) {
  }
  return static_cast<int>(p - pS);
}

// Null pointers are tolerated here and only here: callers copy optional
// names without testing them first.
extern "C" char* strcpy(char* pS, const char* pT) {
  if (pS == nullptr || pT == nullptr) return pS;
  int i = 0;
  do {
    pS[i] = pT[i];
  } while (pT[i++] != 0);
  return pS;
}

// Never pads: the bytes after the copied NUL stay as they were, and a
// source of nCount or more characters leaves pS without a NUL.
extern "C" char* strncpy(char* pS, const char* pT, int nCount) {
  if (pS == nullptr || pT == nullptr) return pS;
  for (int i = 0; i < nCount; ++i) {
    pS[i] = pT[i];
    if (pT[i] == 0) break;
  }
  return pS;
}

extern "C" char* strcat(char* pS, const char* pT) {
  char* pEnd = pS + strlen(pS);
  int i = 0;
  do {
    pEnd[i] = pT[i];
  } while (pT[i++] != 0);
  return pS;
}

extern "C" int strcmp(const char* pA, const char* pB) {
  for (int i = 0;; ++i) {
    signed char a = static_cast<signed char>(pA[i]);
    signed char b = static_cast<signed char>(pB[i]);
    if (a != b) return a > b ? 1 : -1;
    if (a == 0) return 0;
  }
}

// Folds to lower case, so "[", "\", "]", "^", "_" and "`" sort before the
// letters. Strings longer than the copies are compared a copy's length at
// a time: the result is that of folding the whole strings.
extern "C" int strcmpi(const char* pA, const char* pB) {
  char szA[kFoldChunk + 1];
  char szB[kFoldChunk + 1];
  for (;;) {
    int nA = copy_chunk(szA, pA, kFoldChunk);
    int nB = copy_chunk(szB, pB, kFoldChunk);
    lowercase(szA);
    lowercase(szB);
    int nCmp = strcmp(szA, szB);
    // Equal copies have equal lengths; one that stopped short of the
    // chunk reached both NULs.
    if (nCmp != 0 || nA < kFoldChunk) return nCmp;
    pA += nA;
    pB += nB;
  }
}

extern "C" void uppercase(char* pS) {
  for (; *pS != 0; ++pS)
    if (*pS >= 'a' && *pS <= 'z') *pS = static_cast<char>(*pS - 32);
}

extern "C" void lowercase(char* pS) {
  for (; *pS != 0; ++pS)
    if (*pS >= 'A' && *pS <= 'Z') *pS = static_cast<char>(*pS + 32);
}

extern "C" int isdigit(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

extern "C" int isspace(int c) { return (c >= 9 && c <= 13) || c == ' ' ? 1 : 0; }

// Takes a pointer: the number parsers test the character they stand on.
extern "C" int kisdigit(const char* pS) {
  signed char c = static_cast<signed char>(*pS);
  return c >= '0' && c <= '9' ? 1 : 0;
}

extern "C" int is_char(char ch) {
  signed char c = static_cast<signed char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : 0;
}
