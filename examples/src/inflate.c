/* zcat_file (see common.h): the one piece that needs inflib.mod. */
#include <quoll.h>
#include <zlib.h>

#include "common.h"

/* ---------------------------------------------------------------- zcat */

static int is_gzip(const unsigned char* p, int n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }
/* The low four bits name the deflate method, the high four the window size (7 is 32 KB), and the
   two bytes as one number must divide by 31: 0x78 0x9c is 30876 = 31 * 996. */
static int is_zlib(const unsigned char* p, int n) {
  return n >= 2 && (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0;
}

/* Inflates and shows pData (nSize bytes, named pFile in messages) and frees it. */
static int zcat_data(const char* pCmd, const char* pFile, unsigned char* pData, int nSize);

int zcat_file(const char* pCmd, const char* pFile) {
  char szAbs[260];
  int nSize = 0;
  get_abs_path(szAbs, LINE_MAX_CHARS, pFile);
  unsigned char* pData = szAbs[0] ? (unsigned char*)load_file(szAbs, &nSize) : 0;
  if (pData == 0) {
    printf("%s: cannot read %s\n", pCmd, pFile);
    return 1;
  }
  /* Ownership of pData passes on here: zcat_data frees it on every path. */
  return zcat_data(pCmd, pFile, pData, nSize);
}

int zcat_stdin(const char* pCmd) {
  int nCap = 4096, nSize = 0, n;
  unsigned char* pData = (unsigned char*)malloc((uint32_t)nCap);
  while (pData != 0 && (n = read(0, pData + nSize, nCap - nSize)) > 0) {
    nSize += n;
    /* A full buffer grows at once. Otherwise the next read would ask for 0 bytes, and its result
       of 0 would look like the end of the input. */
    if (nSize == nCap) {
      unsigned char* pMore = (unsigned char*)malloc((uint32_t)(nCap *= 2));
      if (pMore != 0) memcpy(pMore, pData, nSize);
      free(pData);
      pData = pMore;
    }
  }
  /* This test comes before the one on n, which has no value yet if the first malloc failed. */
  if (pData == 0) {
    printf("%s: standard input does not fit in memory\n", pCmd);
    return 1;
  }
  if (n < 0) {
    printf("%s: standard input is the keyboard; name a file\n", pCmd);
    free(pData);
    return 1;
  }
  return zcat_data(pCmd, "standard input", pData, nSize);
}

static int zcat_data(const char* pCmd, const char* pFile, unsigned char* pData, int nSize) {
  int nGzip = is_gzip(pData, nSize);
  if (!nGzip && !is_zlib(pData, nSize)) {
    printf("%s: %s is neither gzip nor zlib data\n", pCmd, pFile);
    free(pData);
    return 1;
  }
  static unsigned char Out[4096];
  z_stream s;
  /* Zeroed allocator fields make zlib use its own default memory functions. */
  memset(&s, 0, sizeof s);
  s.next_in = pData;
  s.avail_in = (uInt)nSize;
  /* 15 is the largest window; adding 16 makes zlib expect a gzip wrapper instead of a zlib one. */
  if (inflateInit2(&s, nGzip ? 15 + 16 : 15) != Z_OK) {
    printf("%s: inflate cannot start (no memory)\n", pCmd);
    free(pData);
    return 1;
  }
  int nErr = Z_OK, nLast = '\n';
  for (;;) {
    s.next_out = Out;
    s.avail_out = sizeof Out;
    nErr = inflate(&s, Z_NO_FLUSH);
    int nGot = (int)(sizeof Out - s.avail_out);
    if (nGot > 0) {
      put_bytes((const char*)Out, nGot);
      nLast = Out[nGot - 1];
    }
    if (nErr == Z_STREAM_END) {
      /* gzip files may hold several members, one after another. */
      if (nGzip && is_gzip(s.next_in, (int)s.avail_in)) {
        /* The reset leaves next_in and avail_in alone, so decoding goes on at the next member's
           header. Other bytes after the last member are ignored. */
        inflateReset(&s);
        continue;
      }
      break;
    }
    if (nErr != Z_OK) break;
    /* No output, no input left and no stream end: the data was cut short, so it is reported like
       zlib's own Z_BUF_ERROR. */
    if (nGot == 0 && s.avail_in == 0) {
      nErr = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&s);
  free(pData);
  /* Done before the error check so that a message also starts on its own row after partial output. */
  if (nLast != '\n') printf("\n");
  if (nErr != Z_STREAM_END) {
    if (nErr == Z_BUF_ERROR)
      printf("%s: %s: the data ends too early\n", pCmd, pFile);
    else
      printf("%s: %s: corrupt data (%s)\n", pCmd, pFile, s.msg ? s.msg : zError(nErr));
    return 1;
  }
  return 0;
}

