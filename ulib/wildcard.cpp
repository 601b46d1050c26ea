// Wildcard matching of names and the file-name part of paths. Internal to
// the module: nothing is exported, the functions keep C names so that every
// source of the module can reach them.
#include "ulib.h"

extern "C" {
int cmp_wildcard(const char* pWild, const char* pStr);  // internal
int cmp_char(char c1, char c2);                         // internal
char* pGetPureFileName(char* pS);                       // internal
char* get_pure_filename(char* pS);                      // internal
int cut_ext(char* pS);                                  // internal
}

namespace {
// The empty name get_pure_filename hands out when there is no path at all:
// one constant of the module, never a pointer into the caller's string.
const char kNoName[1] = {0};

bool is_sep(char c) { return c == '/' || c == '\\'; }

int length(const char* pS) {
  int n = 0;
  while (pS[n]) ++n;
  return n;
}
}  // namespace

// Only a to z are folded; every other byte must match exactly.
extern "C" int cmp_char(char c1, char c2) {
  if (c1 >= 'a' && c1 <= 'z') c1 = static_cast<char>(c1 - 32);
  if (c2 >= 'a' && c2 <= 'z') c2 = static_cast<char>(c2 - 32);
  return c1 == c2 ? 1 : 0;
}

// Decides on the first character of both strings, one recursion per
// character of the name. Callers rely on the odd corners: a used-up pattern
// matches whatever is left (so "ab" matches "abc"), a '*' needs at least one
// character of the name where it is reached (so "a*" does not match "a"),
// and the character after a '*' is taken literally, '?' and '*' included.
// The '*' takes as few characters as it can and gives up one more at a time.
extern "C" int cmp_wildcard(const char* pWild, const char* pStr) {
  if (!pWild || !pStr) return 0;
  if (!*pWild) return 1;
  if (!*pStr) return 0;
  if (*pWild == '?') return cmp_wildcard(pWild + 1, pStr + 1);
  if (*pWild == '*') {
    char c = pWild[1];
    if (!c) return 1;
    if (cmp_char(c, *pStr) && cmp_wildcard(pWild + 2, pStr + 1)) return 1;
    return cmp_wildcard(pWild, pStr + 1);
  }
  if (!cmp_char(*pWild, *pStr)) return 0;
  return cmp_wildcard(pWild + 1, pStr + 1);
}

// The first character is never looked at, so "/abc" is a name, not a root
// directory entry; get_pure_filename differs from this in that one point.
extern "C" char* pGetPureFileName(char* pS) {
  for (int n = length(pS) - 1; n >= 1; --n)
    if (is_sep(pS[n])) return pS + n + 1;
  return pS;
}

extern "C" char* get_pure_filename(char* pS) {
  if (!pS || (pS[0] == '/' && pS[1] == 0)) return const_cast<char*>(kNoName);
  for (int n = length(pS) - 1; n >= 0; --n)
    if (is_sep(pS[n])) return pS + n + 1;
  return pS;
}

// A leading '.' (".profile") is part of the name, not an extension. The
// scan does not stop at separators: in "dir.d/file" the directory's '.' is
// the one cut.
extern "C" int cut_ext(char* pS) {
  if (!pS || !*pS) return -1;
  for (int n = length(pS) - 1; n >= 1; --n) {
    if (pS[n] == '.') {
      pS[n] = 0;
      return 1;
    }
  }
  return 0;
}
