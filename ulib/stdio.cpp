// Buffered input streams over the descriptor calls. A stream reads a file
// through its own 1024-byte buffer, one read() per refill, and knows the
// file's size from the moment it is opened.
#include "files.h"
#include "ulib.h"

namespace {
constexpr char kCR = 13;
constexpr char kLF = 10;
}  // namespace

extern "C" FT* fopen(const char* pFileName, const char* pOpenMode) {
  if (pFileName == nullptr || pOpenMode == nullptr) return nullptr;
  int nOFlag = 0;
  bool bAppend = false;
  for (const char* p = pOpenMode; *p != 0; ++p) {
    switch (*p) {
      case 'w':
        remove(pFileName);  // changes nothing; truncation is the kernel's, by flag 1
        nOFlag |= 1 | 2;
        break;
      case '+':
        nOFlag |= 2;
        break;
      case 'a':
        bAppend = true;
        break;
      default:
        break;
    }
  }
  int nHandle = open(pFileName, nOFlag);
  if (nHandle < 0) return nullptr;
  int nFileSize = lseek(nHandle, 0, 2);
  int nPos = 0;
  if (bAppend)
    nPos = nFileSize;  // the file stays where the seek left it
  else
    lseek(nHandle, 0, 0);
  FT* pFT = static_cast<FT*>(malloc(sizeof(FT)));
  if (pFT == nullptr) {
    close(nHandle);
    return nullptr;
  }
  // The buffer starts empty: the first read fills it.
  memset(pFT, 0, sizeof(FT));
  pFT->nHandle = nHandle;
  pFT->nPos = nPos;
  pFT->nFileSize = nFileSize;
  return pFT;
}

// Delivers up to nSize * nCount bytes. In line mode (nCRLF 1) it also stops
// after a CR LF pair or after a CR followed by anything else (that byte goes
// back to the buffer), and the bytes are always followed by a NUL, so the
// caller's buffer has one byte more than the limit. In byte mode a NUL
// follows only when the file ended before the limit.
extern "C" int internal_xread(void* pBuffV, int nSize, int nCount, FT* pFT, int nCRLF) {
  char* pBuff = static_cast<char*>(pBuffV);
  if (pFT == nullptr || pBuff == nullptr || nSize <= 0 || nCount <= 0) return -1;
  int nLimit;
  // A product beyond 32 bits describes no buffer the caller can have.
  if (__builtin_mul_overflow(nSize, nCount, &nLimit)) return -1;
  pBuff[0] = 0;
  int n = 0;
  for (;;) {
    if (pFT->nBuffPos < pFT->nBuffLen) {
      if (n >= nLimit) {
        if (nCRLF) pBuff[n] = 0;
        break;
      }
      pBuff[n++] = pFT->Buff[pFT->nBuffPos++];
      if (nCRLF && n >= 2 && pBuff[n - 2] == kCR) {
        if (pBuff[n - 1] == kLF) {
          pBuff[n] = 0;
          break;
        }
        pFT->nBuffPos--;
        pBuff[--n] = 0;
        break;
      }
    } else {
      pFT->nBuffPos = 0;
      int nRead = read(pFT->nHandle, pFT->Buff, QUOLL_STREAM_BUFF);
      // A kernel that claims more than it was asked for must not make the
      // loop read past the buffer.
      if (nRead > QUOLL_STREAM_BUFF) nRead = QUOLL_STREAM_BUFF;
      pFT->nBuffLen = nRead;
      if (nRead <= 0) {
        if (n < nLimit || nCRLF) pBuff[n] = 0;
        printf("fread: eof\n");
        break;
      }
    }
  }
  pFT->nPos += n;
  return n;
}

// Counts bytes, not items.
extern "C" int fread(void* pBuff, int nSize, int nCount, FT* pFT) {
  return internal_xread(pBuff, nSize, nCount, pFT, 0);
}

extern "C" int getc(FT* pF) {
  uint32_t dwByte = 0;  // the byte lands in the low 8 bits, so 255 stays 255
  if (fread(&dwByte, 1, 1, pF) <= 0) return -1;
  return static_cast<int>(dwByte);
}

// A line cut short by nSize leaves the rest of it for the next call.
extern "C" char* fgets(char* pBuff, int nSize, FT* pFT) {
  if (nSize < 2) return nullptr;
  if (internal_xread(pBuff, nSize - 1, 1, pFT, 1) <= 0) return nullptr;
  return pBuff;
}

// Against the size found at open time: true once the last byte is out.
extern "C" int feof(FT* pF) { return pF->nFileSize <= pF->nPos ? 1 : 0; }

extern "C" int ftell(FT* pFT) {
  if (pFT == nullptr || pFT->nHandle <= 0) return -1;
  return pFT->nPos;
}

extern "C" int fclose(FT* pFT) {
  if (pFT == nullptr || pFT->nHandle <= 0) return -1;
  close(pFT->nHandle);
  free(pFT);
  return 0;
}

extern "C" int putc(int ch, FT* pF) {
  (void)ch;
  (void)pF;
  printf("[ERR] putc() is not implemented!\n");
  return -1;
}
