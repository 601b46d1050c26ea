/* inflib.mod: zlib's inflate side as a Quoll module.
 *
 * The decompression code is zlib's own (the objects of the static libz.a,
 * linked unchanged); this file holds what the module adds around it: the
 * entry point and its banner, the 1.2.1 version string, zlibCopyright, the
 * default memory hooks bound to ulib.mod's malloc and free, uncompress's
 * answer for a destination of no room, and the memory helpers zlib's objects
 * call, kept inside the module. */
#include <zlib.h>

/* From ulib.mod (the only imports). */
void* malloc(unsigned int dwSize);
void free(void* pAddr);
int printf(const char* pFormat, ...);

/* zlib's own zlibVersion, renamed when its object is taken from libz.a: the
 * release of zlib this module carries. */
const char* inflib_zlib_release(void);

/* Hooks zlib calls when a stream's zalloc or zfree is null. The product of
 * count and size is refused when it does not fit in 32 bits, so a request
 * that would wrap to a small block gets zlib's memory error instead. The
 * block is not cleared. */
voidpf zcalloc(voidpf pOpaque, unsigned dwItems, unsigned dwSize);
void zcfree(voidpf pOpaque, voidpf pBlock);

voidpf zcalloc(voidpf pOpaque, unsigned dwItems, unsigned dwSize) {
  (void)pOpaque;
  if (dwSize != 0 && dwItems > 0xFFFFFFFFu / dwSize) return Z_NULL;
  return malloc(dwItems * dwSize);
}

void zcfree(voidpf pOpaque, voidpf pBlock) {
  (void)pOpaque;
  free(pBlock);
}

const char* zlibVersion(void) { return ZLIB_VERSION; }

/* zlib's zError, renamed when its object is taken from libz.a: it reads
 * its table at whatever index the code gives. */
const char* zlib_error_text(int nErr);

/* zlib's texts for zlib's codes; a code of no zlib meaning gets one fixed
 * text instead of a read outside the table. */
const char* zError(int nErr) {
  if (nErr < Z_VERSION_ERROR || nErr > Z_NEED_DICT) return "unknown error";
  return zlib_error_text(nErr);
}

/* zlib's uncompress, renamed when its object is taken from libz.a. */
int zlib_uncompress(Bytef* pDest, uLongf* pdwDestLen, const Bytef* pSource, uLong dwSourceLen);

/* zlib's, except for a destination of no room: this zlib then inflates into
 * a byte of its own and calls any output it makes a data error; a
 * destination too small for the data is a buffer error, so here it is one.
 * Damage seen before the first output byte is still a data error, and an
 * empty stream still fits. */
int uncompress(Bytef* pDest, uLongf* pdwDestLen, const Bytef* pSource, uLong dwSourceLen) {
  if (*pdwDestLen != 0) return zlib_uncompress(pDest, pdwDestLen, pSource, dwSourceLen);
  Byte by;
  uLongf dwRoom = 1;
  int nErr = zlib_uncompress(&by, &dwRoom, pSource, dwSourceLen);
  if (nErr == Z_OK && dwRoom != 0) nErr = Z_BUF_ERROR;
  return nErr;
}

static const char szCopyright[] =
    "zlib data compression library, inflate side: "
    "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler";

const char* zlibCopyright(void) { return szCopyright; }

/* memcpy and memset for zlib's objects (not exported). The loops must stay
 * loops rather than become calls of the functions they implement. */
#pragma GCC optimize("no-tree-loop-distribute-patterns")

typedef unsigned int __attribute__((may_alias)) COPY_WORD;

void* memcpy(void* pD, const void* pS, unsigned int dwSize);
void* memset(void* pD, int byTe, unsigned int dwSize);

void* memcpy(void* pD, const void* pS, unsigned int dwSize) {
  unsigned char* d = pD;
  const unsigned char* s = pS;
  unsigned int nWords = dwSize / 4;
  for (unsigned int i = 0; i < nWords; ++i) ((COPY_WORD*)d)[i] = ((const COPY_WORD*)s)[i];
  for (unsigned int i = 4 * nWords; i < dwSize; ++i) d[i] = s[i];
  return pD;
}

void* memset(void* pD, int byTe, unsigned int dwSize) {
  unsigned char* d = pD;
  for (unsigned int i = 0; i < dwSize; ++i) d[i] = (unsigned char)byTe;
  return pD;
}

static char* append(char* pD, const char* pS) {
  while (*pS) *pD++ = *pS++;
  return pD;
}

/* One line: "ZLIB version 1.2.1 (inflate side of zlib <release>)\n". */
int module_main(void* pCurModule) {
  static char szBanner[96];
  (void)pCurModule;
  const char* pRelease = inflib_zlib_release();
  char* p = szBanner;
  p = append(p, "ZLIB version " ZLIB_VERSION " (inflate side of zlib ");
  unsigned int n = 0;
  while (pRelease[n] && n < 32) *p++ = pRelease[n++];
  p = append(p, ")\n");
  *p = 0;
  printf("%s", szBanner);
  return 0;
}
