/* Descriptors, files and directories. Included by <quoll.h>.
 *
 * A program holds descriptors (0 to 1023), never the kernel's own handles:
 * the library maps one to the other on every call. Descriptors 0, 1 and 2
 * exist from the start. A new descriptor is always the lowest free number.
 *
 * Names are passed to the kernel as the program gives them; relative names
 * are not joined with the current directory here. What the open flags, the
 * seek origins and an entry's dwInfo mean is the kernel's (see
 * <quoll/kfiles.h>); the library itself uses flags 0, 2 and 3 and origins 0
 * (from the start) and 2 (from the end). */
#ifndef QUOLL_FILES_H
#define QUOLL_FILES_H

#include <stdint.h>

#ifdef __cplusplus
#define QUOLL_FILES_ASSERT(e, m) static_assert(e, m)
extern "C" {
#else
#define QUOLL_FILES_ASSERT(e, m) _Static_assert(e, m)
#endif

/* One directory entry as readdir hands it out. */
typedef struct __attribute__((packed)) DIRENT {
  char szName[260];       /* 0: the entry's name, NUL-terminated */
  uint32_t dwInfo;        /* 260: what the kernel reported with the entry */
  uint8_t byReserved[17]; /* 264: always 0 */
} DIRENT;
QUOLL_FILES_ASSERT(sizeof(DIRENT) == 281, "DIRENT is 281 bytes");

/* An open directory, from opendir until closedir releases it. The DIRENT
 * that readdir returns lies inside it and is refilled by the next readdir. */
typedef struct __attribute__((packed)) DIR {
  int32_t nHandle;        /* 0: the directory's descriptor */
  uint8_t byReserved[2];  /* 4: always 0 */
  DIRENT dirent;          /* 6 */
} DIR;
QUOLL_FILES_ASSERT(sizeof(DIR) == 287, "DIR is 287 bytes");

/* A descriptor, or -1 (no descriptor left, or the kernel refused). */
int open(const char* pFileName, int nOFlag);
/* 0 when closed. Descriptors 0 to 2 (and negative numbers) are released
 * without asking the kernel; a close the kernel refuses returns its value
 * and leaves the descriptor open. */
int close(int nHandle);
/* The kernel's result; 0 without any call for a null buffer or a count of 0;
 * -1 for a descriptor that is not open. */
int read(int nHandle, void* pBuff, int nSize);
int write(int nHandle, const void* pBuff, int nSize);
/* The new position counted from the start of the file, or -1. */
long lseek(int nHandle, long lOffset, int nOrigin);
/* The kernel's result; -1 without any call for a null or empty name. */
int rename(const char* pOldName, const char* pNewName);
/* Files cannot be removed: always -1, and the file stays. */
int remove(const char* pFileName);

DIR* opendir(const char* pFileName);
/* The next entry, or null after the last one. */
DIRENT* readdir(DIR* pDir);
int closedir(DIR* pDir);

/* The whole file in a new heap block (no NUL added; release it with free),
 * its size in *pSize. Null when the file cannot be opened (*pSize is left
 * alone), is empty, does not fit in memory or cannot be read in full. */
void* load_file(const char* pS, int* pSize);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_FILES_H */
