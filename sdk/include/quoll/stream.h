/* Buffered input streams. Included by <quoll.h>.
 *
 * A stream reads a file through a 1024-byte buffer. It learns the file's
 * size when it is opened; feof compares the position with that size. Text
 * lines end with a carriage return, with or without a line feed after it,
 * and the line end stays in what fgets returns. There is no writing through
 * a stream. Every refill that finds no data prints "fread: eof\n". */
#ifndef QUOLL_STREAM_H
#define QUOLL_STREAM_H

#include <stdint.h>

#ifdef __cplusplus
#define QUOLL_STREAM_ASSERT(e, m) static_assert(e, m)
extern "C" {
#else
#define QUOLL_STREAM_ASSERT(e, m) _Static_assert(e, m)
#endif

#define QUOLL_STREAM_BUFF 1024

/* A stream, from fopen until fclose releases it. */
typedef struct FT {
  int32_t nHandle;    /* the stream's descriptor */
  int32_t nPos;       /* bytes delivered so far (from the file size with "a") */
  int32_t nBuffLen;   /* valid bytes in Buff after the last refill */
  int32_t nBuffPos;   /* index in Buff of the next byte to deliver */
  int32_t nFileSize;  /* the file's size when it was opened */
  char Buff[QUOLL_STREAM_BUFF];
} FT;
QUOLL_STREAM_ASSERT(sizeof(FT) == 20 + QUOLL_STREAM_BUFF, "FT is five words and the buffer");

/* Mode characters: "w" opens with flags 3 (create and truncate, write),
 * "+" with flag 2 (write), "a" starts at the end; any other character is
 * ignored, so "r", "rb" and "" open with flags 0. */
FT* fopen(const char* pFileName, const char* pOpenMode);
int fclose(FT* pFT);
/* The number of bytes (not items) delivered, or -1 for bad arguments. */
int fread(void* pBuff, int nSize, int nCount, FT* pFT);
/* The next byte as 0 to 255, or -1. */
int getc(FT* pF);
/* At most nSize - 1 bytes of one line and a NUL; null when nothing was read. */
char* fgets(char* pBuff, int nSize, FT* pFT);
int feof(FT* pF);
int ftell(FT* pFT);
/* Not available: prints "[ERR] putc() is not implemented!\n" and returns -1. */
int putc(int ch, FT* pF);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_STREAM_H */
