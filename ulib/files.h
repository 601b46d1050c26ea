// The descriptor table, the records of the file and directory calls and of
// the streams, shared between the sources of ulib.mod. Everything here keeps
// a C name so that the start-up code and the tests reach it by that name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quoll/files.h>
#include <quoll/kfiles.h>
#include <quoll/stream.h>

#include "uarea.h"

// The entry record the kernel fills for readdir (call 40), on readdir's
// stack. The kernel writes it; the library reads only the three fields.
struct KDIRENT {
  uint32_t dwReserved0;
  char szName[260];      // NUL-terminated; empty when only the short name is set
  uint32_t dwInfo;
  uint32_t dwReserved1;
  char szAltName[56];    // the short name, NUL-terminated
};
static_assert(sizeof(KDIRENT) == 328);
static_assert(offsetof(KDIRENT, szName) == 4);
static_assert(offsetof(KDIRENT, dwInfo) == 264);
static_assert(offsetof(KDIRENT, szAltName) == 272);
static_assert(sizeof(KDIRENT) == QK_KDIRENT_SIZE && offsetof(KDIRENT, szName) == QK_KDIRENT_NAME &&
              sizeof(KDIRENT::szName) == QK_KDIRENT_NAME_SIZE && offsetof(KDIRENT, dwInfo) == QK_KDIRENT_INFO &&
              offsetof(KDIRENT, szAltName) == QK_KDIRENT_ALT && sizeof(KDIRENT::szAltName) == QK_KDIRENT_ALT_SIZE,
              "the record the stand-in kernel fills");

// Programs read these through the address readdir returns.
static_assert(offsetof(DIRENT, szName) == 0);
static_assert(offsetof(DIRENT, dwInfo) == 260);
static_assert(offsetof(DIR, nHandle) == 0);
static_assert(offsetof(DIR, dirent) == 6);

static_assert(offsetof(FT, nHandle) == 0);
static_assert(offsetof(FT, nPos) == 4);
static_assert(offsetof(FT, nBuffLen) == 8);
static_assert(offsetof(FT, nBuffPos) == 12);
static_assert(offsetof(FT, nFileSize) == 16);
static_assert(offsetof(FT, Buff) == 20);
static_assert(sizeof(FT) == 1044);

constexpr int kMaxFd = kFdPerChunk * kFdChunks;  // descriptors 0..1023

extern "C" {
// The descriptor table (internal). Callers take a number with
// alloc_proc_fd, ask the kernel, then bind the handle with set_proc_fd or
// give the number back with free_proc_fd.
int init_fd_tbl(FD_TBL* pFDTbl);
int close_fd_tbl(FD_TBL* pFDTbl);
int alloc_proc_fd(FD_TBL* pFDTbl);
FD_CHUNK* alloc_new_fd_chunk(FD_TBL* pFDTbl);
FD_ENT* get_proc_fd_ptr(FD_TBL* pFDTbl, int nHandle);
int free_proc_fd(FD_TBL* pFDTbl, int nHandle);
int set_proc_fd(FD_TBL* pFDTbl, int nHandle, int nKernelHandle);
int get_proc_fd(FD_TBL* pFDTbl, int nHandle);
FD_TBL* get_fd_tbl();

// Calls 20 to 23 with the descriptor's kernel handle in place of the
// descriptor (internal): the further words follow nHandle, none for call 20
// and two for calls 21 to 23.
int file_io(int nType, int nHandle, ...);

// The reading loop behind fread, getc and fgets (internal); nCRLF 1 stops
// after a line end.
int internal_xread(void* pBuff, int nSize, int nCount, FT* pFT, int nCRLF);
}
