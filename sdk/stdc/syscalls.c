/* newlib's system layer on Quoll: the calls newlib's library makes of "the
 * system" (_read, _open, _fstat, ...), answered with ulib.mod's descriptors,
 * files, memory, clock and process calls, with errno set the POSIX way.
 *
 * In a --std-c program newlib's names win: the program's read, malloc,
 * printf are newlib's. The ulib.mod functions of the same names stay
 * reachable here as __ulib_NAME: the kit's import library for these
 * programs names them so (see sdk/stdc/CMakeLists.txt), while binding them
 * by their own names in ulib.mod.
 *
 * Everything is in one file so that any use of stdio brings in the exit
 * flush as well. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>
#include <reent.h>

/* ulib.mod's functions whose names newlib's library also defines. */
int __ulib_open(const char* pFileName, int nOFlag);
int __ulib_close(int nHandle);
int __ulib_read(int nHandle, void* pBuff, int nSize);
int __ulib_write(int nHandle, const void* pBuff, int nSize);
long __ulib_lseek(int nHandle, long lOffset, int nOrigin);
int __ulib_rename(const char* pOldName, const char* pNewName);
void* __ulib_malloc(uint32_t dwSize);
void __ulib_free(void* pAddr);

/* ulib.mod's functions that newlib has no name for, and the start-up
 * object's way to ulib.mod's exit (the program is linked with --wrap=exit). */
typedef struct {
  uint32_t dwYear, dwMonth, dwDay, dwHour, dwMinute, dwSecond, dwMilliSecond, dwDayOfWeek;
} QUOLL_SYS_TIME;
_Static_assert(sizeof(QUOLL_SYS_TIME) == 32, "get_time's record is eight words");
int get_time(QUOLL_SYS_TIME* pT);
int get_cur_process_id(void);
char* get_abs_path(char* pRPath, int nSize, const char* pPath);
void* opendir(const char* pFileName);
void* readdir(void* pDir);
int closedir(void* pDir);
void __real_exit(int nExitCode) __attribute__((noreturn));

/* The kernel's file errors are negative errno numbers; anything else the
 * library reports (-1 for a descriptor that is not open) is EBADF. */
static int fail_with(int nErr) {
  errno = nErr;
  return -1;
}
static int kernel_result(int nResult) {
  if (nResult >= 0) return nResult;
  switch (nResult) {
    case -ENOENT: case -EIO: case -EBADF: case -EACCES: case -EEXIST:
    case -ENOTDIR: case -EISDIR: case -EINVAL: case -EMFILE:
      return fail_with(-nResult);
    default:
      return fail_with(EBADF);
  }
}

/* ---------------------------------------------------------------- names */

/* The kernel takes every name from "/"; a C program's relative names are
 * relative to its current directory, which ulib.mod keeps. */
static int absolute_name(const char* pName, char* pOut, int nSize) {
  if (pName == 0) return fail_with(EFAULT);
  if (pName[0] == 0) return fail_with(ENOENT);
  get_abs_path(pOut, nSize, pName);
  if (pOut[0] == 0) return fail_with(ENAMETOOLONG);
  return 0;
}

/* What a refused open means. The library answers only -1, so the name is
 * looked up in its directory's listing: missing (or no such directory) is
 * ENOENT, a directory EISDIR, anything else (a device, a link the sandbox
 * does not follow, no handle left) EACCES. */
static int open_error(const char* pAbs) {
  char szDir[512];
  size_t nLen = strlen(pAbs);
  if (nLen >= sizeof szDir) return fail_with(ENAMETOOLONG);
  memcpy(szDir, pAbs, nLen + 1);
  char* pSlash = strrchr(szDir, '/');
  const char* pLeaf = pAbs + (pSlash - szDir) + 1;
  if (pSlash == szDir) pSlash[1] = 0; else *pSlash = 0;
  if (*pLeaf == 0) return fail_with(EISDIR); /* "/" itself */
  void* pDir = opendir(szDir);
  if (pDir == 0) return fail_with(ENOENT);
  int nErr = ENOENT;
  for (char* pEnt; (pEnt = (char*)readdir(pDir)) != 0;) {
    if (strcmp(pEnt, pLeaf) != 0) continue;
    uint32_t dwInfo;
    memcpy(&dwInfo, pEnt + 260, sizeof dwInfo); /* DIRENT's dwInfo */
    nErr = (dwInfo & 0x80000000u) ? EISDIR : EACCES;
    break;
  }
  closedir(pDir);
  return fail_with(nErr);
}

/* ------------------------------------------------------------ descriptors */

/* Descriptors opened with O_APPEND: every write goes to the end first. */
#define QUOLL_MAX_FD 1024
static uint32_t g_Append[QUOLL_MAX_FD / 32];

static int is_append(int fd) {
  return fd >= 0 && fd < QUOLL_MAX_FD && (g_Append[fd / 32] >> (fd % 32)) & 1;
}
static void set_append(int fd, int bOn) {
  if (fd < 0 || fd >= QUOLL_MAX_FD) return;
  if (bOn) g_Append[fd / 32] |= 1u << (fd % 32);
  else g_Append[fd / 32] &= ~(1u << (fd % 32));
}

/* The kernel's open modes are three: read an existing file (0), read and
 * write an existing file (2), create or empty one and read and write it
 * (3). POSIX's flags are made of those; O_EXCL and a plain O_CREAT look
 * first whether the file is there. */
int _open(const char* pName, int nFlags, ...) {
  /* The mode argument is not read: the kernel's files have no permission bits. */
  char szAbs[512];
  if (absolute_name(pName, szAbs, sizeof szAbs) < 0) return -1;
  int nAcc = nFlags & O_ACCMODE;
  if (nAcc != O_RDONLY && nAcc != O_WRONLY && nAcc != O_RDWR) return fail_with(EINVAL);
  int nKernel = 0;
  if (nFlags & O_CREAT) {
    int fd = __ulib_open(szAbs, 0);
    int bExists = fd >= 0;
    if (bExists) __ulib_close(fd);
    if (bExists && (nFlags & O_EXCL)) return fail_with(EEXIST);
    nKernel = (!bExists || (nFlags & O_TRUNC)) ? 3 : 2;
  } else if (nFlags & O_TRUNC) {
    int fd = __ulib_open(szAbs, 0);
    if (fd < 0) return open_error(szAbs);
    __ulib_close(fd);
    nKernel = nAcc == O_RDONLY ? 0 : 3;
  } else {
    nKernel = nAcc == O_RDONLY ? 0 : 2;
  }
  int fd = __ulib_open(szAbs, nKernel);
  if (fd < 0) return open_error(szAbs);
  set_append(fd, (nFlags & O_APPEND) != 0);
  return fd;
}

int _close(int fd) {
  set_append(fd, 0);
  return kernel_result(__ulib_close(fd)) < 0 ? -1 : 0;
}

int _read(int fd, void* pBuf, size_t nCount) {
  if (nCount > 0x7FFFFFFF) nCount = 0x7FFFFFFF;
  return kernel_result(__ulib_read(fd, pBuf, (int)nCount));
}

int _write(int fd, const void* pBuf, size_t nCount) {
  if (nCount > 0x7FFFFFFF) nCount = 0x7FFFFFFF;
  if (is_append(fd) && kernel_result((int)__ulib_lseek(fd, 0, SEEK_END)) < 0) return -1;
  return kernel_result(__ulib_write(fd, pBuf, (int)nCount));
}

/* The console (0 to 2) has no position: ESPIPE, as for a terminal. */
off_t _lseek(int fd, off_t lOffset, int nWhence) {
  if (nWhence != SEEK_SET && nWhence != SEEK_CUR && nWhence != SEEK_END) return fail_with(EINVAL);
  long lPos = __ulib_lseek(fd, lOffset, nWhence);
  if (lPos == -EINVAL && fd >= 0 && fd <= 2) return fail_with(ESPIPE);
  return kernel_result((int)lPos);
}

int _isatty(int fd) {
  if (fd >= 0 && fd <= 2) return 1;
  errno = ENOTTY;
  return 0;
}

/* A file's size is found by seeking to its end and back; the kernel keeps
 * no times, owners or permission bits. */
int _fstat(int fd, struct stat* pSt) {
  memset(pSt, 0, sizeof *pSt);
  pSt->st_blksize = 4096;
  pSt->st_nlink = 1;
  if (fd >= 0 && fd <= 2) {
    pSt->st_mode = S_IFCHR | 0620;
    return 0;
  }
  long lHere = __ulib_lseek(fd, 0, SEEK_CUR);
  if (lHere < 0) return kernel_result((int)lHere);
  long lEnd = __ulib_lseek(fd, 0, SEEK_END);
  __ulib_lseek(fd, lHere, SEEK_SET);
  if (lEnd < 0) return kernel_result((int)lEnd);
  pSt->st_mode = S_IFREG | 0644;
  pSt->st_size = lEnd;
  pSt->st_blocks = (lEnd + 511) / 512;
  return 0;
}

int _stat(const char* pName, struct stat* pSt) {
  char szAbs[512];
  if (absolute_name(pName, szAbs, sizeof szAbs) < 0) return -1;
  void* pDir = opendir(szAbs);
  if (pDir != 0) {
    closedir(pDir);
    memset(pSt, 0, sizeof *pSt);
    pSt->st_mode = S_IFDIR | 0755;
    pSt->st_nlink = 1;
    pSt->st_blksize = 4096;
    return 0;
  }
  int fd = __ulib_open(szAbs, 0);
  if (fd < 0) return open_error(szAbs);
  int nResult = _fstat(fd, pSt);
  __ulib_close(fd);
  return nResult;
}

/* The kernel renames but never replaces (EEXIST where POSIX would replace). */
int _rename(const char* pOld, const char* pNew) {
  char szOld[512], szNew[512];
  if (absolute_name(pOld, szOld, sizeof szOld) < 0 || absolute_name(pNew, szNew, sizeof szNew) < 0)
    return -1;
  return kernel_result(__ulib_rename(szOld, szNew)) < 0 ? -1 : 0;
}

/* The kernel has no call to remove a file, to link one, or to set a file's
 * permission bits, owner or times. */
int _unlink(const char* pName) {
  (void)pName;
  return fail_with(ENOSYS);
}
int _link(const char* pOld, const char* pNew) {
  (void)pOld;
  (void)pNew;
  return fail_with(ENOSYS);
}
int chmod(const char* pName, mode_t nMode) {
  (void)pName;
  (void)nMode;
  return fail_with(ENOSYS);
}
int chown(const char* pName, uid_t nUid, gid_t nGid) {
  (void)pName;
  (void)nUid;
  (void)nGid;
  return fail_with(ENOSYS);
}
int utime(const char* pName, const struct utimbuf* pTimes) {
  (void)pName;
  (void)pTimes;
  return fail_with(ENOSYS);
}

/* ----------------------------------------------------------------- memory */

/* ulib.mod's heap serves newlib: each block carries its size in front, for
 * realloc, and stays 8-byte aligned. */
#define QUOLL_HEAP_HEAD 8

void* _malloc_r(struct _reent* pR, size_t nSize) {
  if (nSize > 0x7FFFFFF0u) {
    pR->_errno = ENOMEM;
    return 0;
  }
  unsigned char* p = (unsigned char*)__ulib_malloc((uint32_t)nSize + QUOLL_HEAP_HEAD);
  if (p == 0) {
    pR->_errno = ENOMEM;
    return 0;
  }
  memcpy(p, &nSize, sizeof nSize);
  return p + QUOLL_HEAP_HEAD;
}

void _free_r(struct _reent* pR, void* pBlock) {
  (void)pR;
  if (pBlock) __ulib_free((unsigned char*)pBlock - QUOLL_HEAP_HEAD);
}

void* _realloc_r(struct _reent* pR, void* pOld, size_t nSize) {
  if (pOld == 0) return _malloc_r(pR, nSize);
  if (nSize == 0) {
    _free_r(pR, pOld);
    return 0;
  }
  size_t nOld;
  memcpy(&nOld, (unsigned char*)pOld - QUOLL_HEAP_HEAD, sizeof nOld);
  if (nSize <= nOld) return pOld;
  void* pNew = _malloc_r(pR, nSize);
  if (pNew == 0) return 0;
  memcpy(pNew, pOld, nOld);
  _free_r(pR, pOld);
  return pNew;
}

void* _calloc_r(struct _reent* pR, size_t nCount, size_t nSize) {
  if (nSize != 0 && nCount > (size_t)-1 / nSize) {
    pR->_errno = ENOMEM;
    return 0;
  }
  void* p = _malloc_r(pR, nCount * nSize);
  if (p) memset(p, 0, nCount * nSize);
  return p;
}

void* malloc(size_t nSize) { return _malloc_r(_REENT, nSize); }
void free(void* pBlock) { _free_r(_REENT, pBlock); }
void* realloc(void* pOld, size_t nSize) { return _realloc_r(_REENT, pOld, nSize); }
void* calloc(size_t nCount, size_t nSize) { return _calloc_r(_REENT, nCount, nSize); }

/* The heap is ulib.mod's; there is no break to move. */
void* _sbrk(ptrdiff_t nIncr) {
  (void)nIncr;
  errno = ENOMEM;
  return (void*)-1;
}

/* ----------------------------------------------------- clock and process */

/* Days from 1970-01-01 to the given date (proleptic Gregorian). */
static long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = (unsigned)(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long)doe - 719468;
}

/* The clock call gives the date and time of day, taken as UTC. */
int _gettimeofday(struct timeval* pTv, void* pTz) {
  (void)pTz;
  QUOLL_SYS_TIME t;
  if (get_time(&t) < 0) return fail_with(EIO);
  if (pTv) {
    long lDays = days_from_civil((long)t.dwYear, t.dwMonth, t.dwDay);
    pTv->tv_sec = (time_t)lDays * 86400 + t.dwHour * 3600 + t.dwMinute * 60 + t.dwSecond;
    pTv->tv_usec = (suseconds_t)t.dwMilliSecond * 1000;
  }
  return 0;
}

/* No processor-time count is kept for a program. */
clock_t _times(struct tms* pTms) {
  (void)pTms;
  errno = ENOSYS;
  return (clock_t)-1;
}

int _getpid(void) { return get_cur_process_id(); }

/* Sleeping is the delay call, in milliseconds. */
int delay(uint32_t dwMiliSecond);
unsigned sleep(unsigned nSeconds) {
  if (nSeconds > 0xFFFFFFFFu / 1000) nSeconds = 0xFFFFFFFFu / 1000;
  delay(nSeconds * 1000u);
  return 0;
}
int usleep(useconds_t nMicroSeconds) {
  delay((uint32_t)((nMicroSeconds + 999) / 1000));
  return 0;
}

/* Quoll has no call that signals a process. A signal the program sends
 * itself with its default action (what raise and abort leave to kill) ends
 * it the way a shell reports a signal's end: status 128 + the signal. */
int _kill(int nPid, int nSig) {
  if (nSig < 0 || nSig >= NSIG) return fail_with(EINVAL);
  if (nPid != _getpid()) return fail_with(EPERM);
  if (nSig == 0) return 0;
  _exit(128 + nSig);
}

/* _exit ends the process at once: no exit handlers, no flush. exit (the
 * start-up object's) runs them, the stdio flush below among them. */
void _exit(int nStatus) { __real_exit(nStatus); }

/* Before main: getenv and the rest see the environment main gets (the
 * start-up object keeps it), and streams are flushed when the program ends,
 * however it ends normally: main returning or exit. The flush is
 * registered before main, so it runs after every handler the program
 * registers itself. */
extern char** __quoll_envp;
extern char** environ;
__attribute__((constructor)) static void quoll_stdc_start(void) {
  extern void _quoll_stdc_flush(void);
  static char* s_pNoEnv[1];
  environ = __quoll_envp ? __quoll_envp : s_pNoEnv;
  atexit(_quoll_stdc_flush);
}
void _quoll_stdc_flush(void) {
  if (_GLOBAL_REENT->__cleanup) _GLOBAL_REENT->__cleanup(_GLOBAL_REENT);
}
