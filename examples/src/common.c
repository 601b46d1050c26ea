/* Pieces the example programs share (see common.h). */
#include <quoll.h>

#include "common.h"

/* write may take fewer bytes than asked, so the rest is offered again. A result of 0 or less ends
   the loop, which could otherwise spin forever. */
void put_bytes(const char* pB, int nSize) {
  while (nSize > 0) {
    int n = write(1, pB, nSize);
    if (n <= 0) return;
    pB += n;
    nSize -= n;
  }
}

void enter_pwd(char** envp) {
  for (char** e = envp; e != 0 && *e != 0; e++)
    if (memcmp(*e, "PWD=", 4) == 0 && (*e)[4] != 0) chdir(*e + 4);
}

/* ---------------------------------------------------------------- ls */

int list_dir(const char* pCmd, const char* pDir) {
  char szAbs[260];
  get_abs_path(szAbs, LINE_MAX_CHARS, pDir);
  /* An empty result marks a name that does not fit; the other functions here test szAbs[0] for the
     same reason. */
  if (szAbs[0] == 0) {
    printf("%s: name too long: %s\n", pCmd, pDir);
    return 1;
  }
  DIR* pD = opendir(szAbs);
  if (pD == 0) {
    /* Opening the name as a file only serves to choose the message: it tells an existing file from
       a missing name. */
    int nFd = open(szAbs, 0);
    if (nFd >= 0) {
      close(nFd);
      printf("%s: not a directory: %s\n", pCmd, pDir);
    } else {
      printf("%s: no such directory: %s\n", pCmd, pDir);
    }
    return 1;
  }
  int nDirs = 0, nFiles = 0;
  uint32_t dwBytes = 0;
  DIRENT* pE;
  while ((pE = readdir(pD)) != 0) {
    /* dwInfo packs the directory flag and the file size into one word, so each is masked out. */
    if (pE->dwInfo & QK_INFO_DIR) {
      printf("     <dir>  %s/\n", pE->szName);
      nDirs++;
    } else {
      uint32_t dwSize = pE->dwInfo & QK_INFO_SIZE;
      printf("%10u  %s\n", dwSize, pE->szName);
      nFiles++;
      dwBytes += dwSize;
    }
  }
  closedir(pD);
  printf("%d director%s, %d file%s, %u bytes\n", nDirs, nDirs == 1 ? "y" : "ies", nFiles, nFiles == 1 ? "" : "s",
         dwBytes);
  return 0;
}

/* ---------------------------------------------------------------- cat */

int cat_file(const char* pCmd, const char* pFile) {
  char szAbs[260];
  get_abs_path(szAbs, LINE_MAX_CHARS, pFile);
  FT* pF = szAbs[0] ? fopen(szAbs, "r") : 0;
  if (pF == 0) {
    printf("%s: cannot open %s\n", pCmd, pFile);
    return 1;
  }
  /* A stream line ends at a carriage return; a text with line feeds only
   * comes in pieces of the buffer's size, shown just as well. */
  static char szLine[1024];
  /* Starting with a line end keeps an empty file from printing a blank line at the bottom. */
  int nLast = '\n';
  for (;;) {
    /* Never ask beyond the size the file had at fopen: a line without a
     * carriage return would make the stream look past the end, and it says
     * "fread: eof" when it finds nothing there. */
    int nLeft = pF->nFileSize - ftell(pF);
    if (nLeft <= 0) break;
    /* The count given to fgets includes the NUL, hence the + 1: with 10 bytes left it asks for 11
       and reads at most 10. */
    int nAsk = nLeft + 1 < (int)sizeof szLine ? nLeft + 1 : (int)sizeof szLine;
    if (fgets(szLine, nAsk, pF) == 0) break;
    int n = strlen(szLine);
    put_bytes(szLine, n);
    if (n > 0) nLast = szLine[n - 1];
  }
  fclose(pF);
  if (nLast != '\n' && nLast != '\r') printf("\n");
  return 0;
}

/* ---------------------------------------------------------------- stdin */

static char g_In[1024];
/* The unread bytes are g_In[g_nInPos] up to, but not including, g_In[g_nInLen]. */
static int g_nInLen = 0, g_nInPos = 0;
static int g_nInState = -1; /* -1 not asked yet, 0 keyboard, 1 lines, 2 at the end */

static int fill_stdin(void) {
  int n = read(0, g_In, sizeof g_In);
  /* Only a failure of the very first read means the keyboard. A later failure counts as the end of
     the input. */
  if (n < 0 && g_nInState == -1) {
    g_nInState = 0;
    return 0;
  }
  g_nInState = n > 0 ? 1 : 2;
  g_nInLen = n > 0 ? n : 0;
  g_nInPos = 0;
  return g_nInLen;
}

/* The first call may already take a block of input. It stays in g_In for read_stdin_line, so code
   that then calls read on descriptor 0 itself would miss those bytes. */
int stdin_lines(void) {
  if (g_nInState == -1) fill_stdin();
  return g_nInState != 0;
}

int read_stdin_line(char* pLine, int nSize) {
  int n = 0, nAny = 0;
  if (!stdin_lines()) return -1;
  for (;;) {
    if (g_nInPos >= g_nInLen) {
      /* State 2 is tested first so that nothing is read again once the end was seen. */
      if (g_nInState == 2 || fill_stdin() == 0) break;
    }
    char c = g_In[g_nInPos++];
    /* nAny tells an empty line, which returns 0, from the end of the input, which returns -1. */
    nAny = 1;
    if (c == '\n') break;
    if (c == '\r') continue;
    /* Characters beyond the buffer are dropped but still consumed, so the next call starts at the
       next line. */
    if (n < nSize - 1) pLine[n++] = c;
  }
  pLine[n] = 0;
  return nAny ? n : -1;
}

/* ---------------------------------------------------------------- sort */

static int g_nReverse = 0;

/* qsort passes pointers to the array's elements, hence the extra dereference. It has no argument
   for the direction, so that comes from g_nReverse. */
static int compare_lines(const void* pA, const void* pB) {
  int r = strcmp(*(char* const*)pA, *(char* const*)pB);
  return g_nReverse ? -r : r;
}

/* Splits pText (nSize bytes, with room for one more) into lines in place. */
static char** split_lines(char* pText, int nSize, int* pCount) {
  int nLines = 0;
  for (int i = 0; i < nSize; i++)
    if (pText[i] == '\n') nLines++;
  /* A last line without a line feed counts too: "a\nb" has one line feed but two lines. */
  if (nSize > 0 && pText[nSize - 1] != '\n') nLines++;
  char** ppLines = (char**)malloc((uint32_t)(nLines + 1) * sizeof(char*));
  if (ppLines == 0) return 0;
  int k = 0;
  char* pStart = pText;
  /* i runs up to nSize itself to end an unterminated last line, which writes the NUL into the one
     spare byte. */
  for (int i = 0; i <= nSize; i++) {
    if (i == nSize || pText[i] == '\n') {
      if (i == nSize && pStart == pText + i) break;
      pText[i] = 0;
      if (i > 0 && pText[i - 1] == '\r' && pText + i - 1 >= pStart) pText[i - 1] = 0;
      ppLines[k++] = pStart;
      pStart = pText + i + 1;
    }
  }
  *pCount = k;
  /* The array belongs to the caller. Its entries point into pText, which must outlive it. */
  return ppLines;
}

int sort_file(const char* pCmd, const char* pFile, int nReverse) {
  char* pText = 0;
  int nSize = 0;
  if (pFile != 0) {
    char szAbs[260];
    get_abs_path(szAbs, LINE_MAX_CHARS, pFile);
    int nFd = szAbs[0] ? open(szAbs, 0) : -1;
    if (nFd < 0) {
      printf("%s: cannot open %s\n", pCmd, pFile);
      return 1;
    }
    long lSize = lseek(nFd, 0, 2);
    /* Measuring the size left the position at the end, where the reads below would find nothing. */
    lseek(nFd, 0, 0);
    pText = lSize >= 0 ? (char*)malloc((uint32_t)lSize + 1) : 0;
    if (pText == 0) {
      close(nFd);
      printf("%s: %s does not fit in memory\n", pCmd, pFile);
      return 1;
    }
    while (nSize < lSize) {
      int n = read(nFd, pText + nSize, (int)lSize - nSize);
      if (n <= 0) break;
      nSize += n;
    }
    close(nFd);
  } else {
    if (!stdin_lines()) {
      printf("%s: standard input is the keyboard; name a file\n", pCmd);
      return 1;
    }
    int nCap = 4096;
    static char szLine[1024];
    pText = (char*)malloc((uint32_t)nCap);
    int n;
    while (pText != 0 && (n = read_stdin_line(szLine, sizeof szLine)) >= 0) {
      /* The 2 covers the line feed and split_lines' spare byte. One doubling is enough, as a line
         has at most 1023 characters and the buffer grows by at least 4096. */
      if (nSize + n + 2 > nCap) {
        char* pMore = (char*)malloc((uint32_t)(nCap *= 2));
        if (pMore != 0) memcpy(pMore, pText, nSize);
        free(pText);
        pText = pMore;
        if (pText == 0) break;
      }
      memcpy(pText + nSize, szLine, n);
      nSize += n;
      pText[nSize++] = '\n';
    }
    if (pText == 0) {
      printf("%s: the input does not fit in memory\n", pCmd);
      return 1;
    }
  }
  int nLines = 0;
  char** ppLines = split_lines(pText, nSize, &nLines);
  if (ppLines == 0) {
    free(pText);
    printf("%s: too many lines to sort\n", pCmd);
    return 1;
  }
  /* Must be set before qsort, since compare_lines reads it. */
  g_nReverse = nReverse;
  qsort(ppLines, nLines, sizeof(char*), compare_lines);
  for (int i = 0; i < nLines; i++) {
    put_bytes(ppLines[i], strlen(ppLines[i]));
    put_bytes("\n", 1);
  }
  free(ppLines);
  free(pText);
  return 0;
}
