// The current directory of a process and the resolution of names against it.
// A path is taken apart into entries: the run of characters up to and
// including the next "/", or the rest of the path at its end. So /usr//lib/x
// has the entries "/", "usr/", "/", "lib/" and "x"; the first "/" is the root.
//
// Nothing here writes past its buffers: an entry holds at most 127
// characters and a path at most 259. A path that does not fit is not cut
// short (a cut name could name some other file): refine_path and
// get_abs_path yield the empty string for it, which no absolute path is, and
// chdir refuses it.
#include "uarea.h"
#include "ulib.h"

struct DIR;
extern "C" {
DIR* opendir(const char* pFileName);
int closedir(DIR* pDir);
char* getcwd(char* pB, int nSize);
}

namespace {
constexpr int kPathEntSize = 128;         // an entry of up to 127 characters
constexpr int kPathLenMax = kPathMax - 1;  // 259

bool is(const char* pS, const char* pT) { return strcmp(pS, pT) == 0; }

// Copies nCount bytes from pS to pD, which may overlap in either direction.
void move_bytes(char* pD, const char* pS, int nCount) {
  if (pD < pS)
    for (int i = 0; i < nCount; ++i) pD[i] = pS[i];
  else if (pD > pS)
    for (int i = nCount; i-- > 0;) pD[i] = pS[i];
}
}  // namespace

// Copies the entry at pS into pEnt and returns the position after it (past
// its "/", or at the NUL; at the end an empty entry). At most 127 characters
// are copied: a longer entry stops there, and the caller sees a full entry
// without its "/" and more of it to come.
extern "C" const char* get_next_path_ent(char* pEnt, const char* pS) {
  int n = 0;
  pEnt[0] = '\0';
  while (*pS != '\0' && n < kPathEntSize - 1) {
    char c = *pS++;
    pEnt[n++] = c;
    pEnt[n] = '\0';
    if (c == '/') break;
  }
  return pS;
}

// Drops "." entries and repeated "/", cancels a ".." against the entry just
// before it, and drops a trailing "/". A ".." looks back by one entry only,
// so one that finds nothing pending, or a pending "../", stays. The root is
// never cancelled: a ".." right after it is dropped, so a path cannot climb
// above "/" and stays absolute.
extern "C" char* refine_path(char* pPath) {
  if (pPath == nullptr || pPath[0] == '\0') return pPath;
  char szEnt[2][kPathEntSize];
  // One byte beyond a path: a result of 259 characters may still carry the
  // trailing "/" that is dropped at the end.
  char szResult[kPathMax + 1];
  int nResultLen = 0;
  szResult[0] = '\0';
  char* pEnt = szEnt[0];
  char* pPending = nullptr;
  const char* pS = pPath;
  int nCount = 0;
  bool bFits = true;

  auto append = [&](const char* pT) {
    int n = strlen(pT);
    if (nResultLen + n > kPathLenMax + 1) {
      bFits = false;
      return;
    }
    memcpy(szResult + nResultLen, pT, n + 1);
    nResultLen += n;
  };

  for (;;) {
    pS = get_next_path_ent(pEnt, pS);
    if (pEnt[0] == '\0') break;
    int nEntLen = strlen(pEnt);
    if (nEntLen == kPathEntSize - 1 && pEnt[nEntLen - 1] != '/' && *pS != '\0') {
      bFits = false;
      break;
    }
    bool bFirst = nCount++ == 0;
    if (is(pEnt, "/") && !bFirst) continue;
    if (is(pEnt, "./")) continue;
    bool bDotDot = is(pEnt, "../") || is(pEnt, "..");
    if (pPending != nullptr && bDotDot && !is(pPending, "../")) {
      if (!is(pPending, "/")) pPending = nullptr;  // the pending root stays
      continue;
    }
    // Nothing pending and only the root written: a ".." here would climb
    // above "/" ("/x/../.."), so it is dropped like one right after the root.
    if (pPending == nullptr && bDotDot && nResultLen == 1 && szResult[0] == '/') continue;
    if (pPending != nullptr) {
      append(pPending);
      if (!bFits) break;
    }
    pPending = pEnt;
    pEnt = pEnt == szEnt[0] ? szEnt[1] : szEnt[0];
  }
  if (bFits && pPending != nullptr && !is(pPending, ".")) append(pPending);
  if (!bFits) {
    pPath[0] = '\0';
    return pPath;
  }

  if (nResultLen > 1 && szResult[nResultLen - 1] == '/') szResult[--nResultLen] = '\0';
  if (nResultLen > kPathLenMax) {
    pPath[0] = '\0';
    return pPath;
  }
  // The result is never longer than the path it came from.
  memcpy(pPath, szResult, nResultLen + 1);
  return pPath;
}

// The absolute, refined form of pPath in pRPath, which takes nSize
// characters and the NUL. A relative name is joined to the current
// directory. The empty string when the joined path is longer than nSize or
// does not refine within the working buffers, or when the process has no
// current directory to join to. The two buffers may be one (a caller
// refining a name in place) or overlap: the name is moved to where it goes
// in the result before the current directory is written in front of it.
extern "C" char* get_abs_path(char* pRPath, int nSize, const char* pPath) {
  if (nSize < 0) return pRPath;
  int nLen = strlen(pPath);
  if (pPath[0] == '/') {
    if (nLen > nSize) {
      pRPath[0] = '\0';
      return pRPath;
    }
    move_bytes(pRPath, pPath, nLen + 1);
  } else {
    char szCWD[kPathMax];
    if (getcwd(szCWD, kPathLenMax) == nullptr) {
      pRPath[0] = '\0';
      return pRPath;
    }
    bool bRoot = is(szCWD, "/");
    int nPrefix = bRoot ? 1 : strlen(szCWD) + 1;  // "/", or the directory and "/"
    if (nPrefix + nLen > nSize) {
      pRPath[0] = '\0';
      return pRPath;
    }
    move_bytes(pRPath + nPrefix, pPath, nLen + 1);
    if (!bRoot) memcpy(pRPath, szCWD, nPrefix - 1);
    pRPath[nPrefix - 1] = '/';
  }
  refine_path(pRPath);
  return pRPath;
}

// Accepted when the kernel opens the absolute path as a directory; the
// kernel itself is not told. A path that does not fit is refused rather
// than stored cut short.
extern "C" int chdir(const char* pTarget) {
  char szT[kPathMax];
  get_abs_path(szT, kPathLenMax, pTarget);
  if (szT[0] == '\0') return -1;
  DIR* pDir = opendir(szT);
  if (pDir == nullptr) return -1;
  closedir(pDir);
  UAREA* pU = get_uarea();
  if (pU == nullptr) return -1;
  strcpy(pU->szCWD, szT);
  return 0;
}

// nSize is the number of characters pB takes besides the NUL; nothing is
// written when the current directory is longer.
extern "C" char* getcwd(char* pB, int nSize) {
  if (pB == nullptr) return nullptr;
  UAREA* pU = get_uarea();
  if (pU == nullptr) return nullptr;
  if (strlen(pU->szCWD) > nSize) return nullptr;
  strcpy(pB, pU->szCWD);
  return pB;
}
