// Descriptors and the file and directory calls. A program holds descriptors;
// the kernel holds its own handles. Each call here either binds a handle the
// kernel has just given out to a new descriptor, or puts the bound handle in
// place of the descriptor before the kernel sees the call.
#include <stdarg.h>

#include "files.h"
#include "ulib.h"

// ---------------------------------------------------------------------------
// The descriptor table: 32 slots of heap chunks of 32 entries. Chunks are
// added at the end only when every existing one is full and are released
// only at teardown, so the lowest free number is always the one handed out.

extern "C" FD_CHUNK* alloc_new_fd_chunk(FD_TBL* pFDTbl) {
  if (pFDTbl->nChunks >= kFdChunks) return nullptr;
  FD_CHUNK* pChunk = static_cast<FD_CHUNK*>(malloc(sizeof(FD_CHUNK)));
  if (pChunk == nullptr) return nullptr;
  memset(pChunk, 0, sizeof(FD_CHUNK));
  pFDTbl->pChunk[pFDTbl->nChunks] = pChunk;
  pFDTbl->nChunks++;
  return pChunk;
}

extern "C" int alloc_proc_fd(FD_TBL* pFDTbl) {
  int nSlot = 0;
  FD_CHUNK* pChunk = nullptr;
  // Full chunks are passed over on their count alone.
  for (; nSlot < pFDTbl->nChunks; ++nSlot) {
    if (pFDTbl->pChunk[nSlot]->nUsed < kFdPerChunk) {
      pChunk = pFDTbl->pChunk[nSlot];
      break;
    }
  }
  if (pChunk == nullptr) {
    pChunk = alloc_new_fd_chunk(pFDTbl);
    if (pChunk == nullptr) return -1;
    nSlot = pFDTbl->nChunks - 1;
  }
  for (int i = 0; i < kFdPerChunk; ++i) {
    if (pChunk->ent[i].bUsed == 0) {
      // The kernel handle is left as it is: the caller binds it after the
      // kernel has answered.
      pChunk->ent[i].bUsed = 1;
      pChunk->nUsed++;
      return nSlot * kFdPerChunk + i;
    }
  }
  return -1;
}

extern "C" FD_ENT* get_proc_fd_ptr(FD_TBL* pFDTbl, int nHandle) {
  if (nHandle < 0) return nullptr;
  int nSlot = nHandle >> 5;
  if (nSlot >= pFDTbl->nChunks) return nullptr;
  FD_CHUNK* pChunk = pFDTbl->pChunk[nSlot];
  if (pChunk == nullptr) return nullptr;
  FD_ENT* pEnt = &pChunk->ent[nHandle & 31];
  return pEnt->bUsed ? pEnt : nullptr;
}

extern "C" int free_proc_fd(FD_TBL* pFDTbl, int nHandle) {
  FD_ENT* pEnt = get_proc_fd_ptr(pFDTbl, nHandle);
  if (pEnt == nullptr) return -1;
  pEnt->bUsed = 0;
  pFDTbl->pChunk[nHandle >> 5]->nUsed--;
  return 0;
}

extern "C" int set_proc_fd(FD_TBL* pFDTbl, int nHandle, int nKernelHandle) {
  FD_ENT* pEnt = get_proc_fd_ptr(pFDTbl, nHandle);
  if (pEnt == nullptr) return -1;
  pEnt->nKernHandle = nKernelHandle;
  return 0;
}

// Kernel handle 0 is an ordinary handle; only a negative result is a failure.
extern "C" int get_proc_fd(FD_TBL* pFDTbl, int nHandle) {
  FD_ENT* pEnt = get_proc_fd_ptr(pFDTbl, nHandle);
  if (pEnt == nullptr) return -1;
  return pEnt->nKernHandle;
}

// The table is the user area's first field.
extern "C" FD_TBL* get_fd_tbl() {
  UAREA* pUArea = get_uarea();
  if (pUArea == nullptr) return nullptr;
  return &pUArea->FDTbl;
}

// An empty table with 0 to 2 in place (uarea.h; the start-up does the same
// on the area it has just zeroed).
extern "C" int init_fd_tbl(FD_TBL* pFDTbl) {
  memset(pFDTbl, 0, sizeof(FD_TBL));
  uarea::set_up_fd_tbl(pFDTbl);
  return 0;
}

// Closes what is still open above 2 through close(), so that it reaches the
// kernel. 0 to 2 were never opened through the kernel and their entries go
// with their chunk, so every process's exit skips three calls of close()
// (each a look-up of the user area through the kernel). A refused close is
// not retried.
extern "C" int close_fd_tbl(FD_TBL* pFDTbl) {
  for (int k = 0; k < pFDTbl->nChunks; ++k) {
    FD_CHUNK* pChunk = pFDTbl->pChunk[k];
    if (pChunk == nullptr) continue;
    if (pChunk->nUsed > 0) {
      for (int j = k == 0 ? 3 : 0; j < kFdPerChunk; ++j)
        if (pChunk->ent[j].bUsed) close(k * kFdPerChunk + j);
    }
    free(pChunk);
    pFDTbl->pChunk[k] = nullptr;
  }
  // An empty table rather than a count of slots that no longer hold chunks,
  // so that a later lookup or allocation on it stays safe.
  pFDTbl->nChunks = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// File calls.

extern "C" int open(const char* pFileName, int nOFlag) {
  FD_TBL* pTbl = get_fd_tbl();
  if (pTbl == nullptr) return -1;
  int nFd = alloc_proc_fd(pTbl);
  if (nFd < 0) return -1;
  int nKern = kcall52<SCTYPE_OPEN>(pFileName, nOFlag);
  if (nKern < 0) {
    free_proc_fd(pTbl, nFd);
    return -1;
  }
  set_proc_fd(pTbl, nFd, nKern);
  return nFd;
}

extern "C" int file_io(int nType, int nHandle, ...) {
  FD_TBL* pTbl = get_fd_tbl();
  if (pTbl == nullptr) return -1;
  int nKern = get_proc_fd(pTbl, nHandle);
  if (nKern < 0) return -1;
  // The block the kernel reads in place: the handle, then the call's words.
  uint32_t dwBlock[3] = {static_cast<uint32_t>(nKern), 0, 0};
  if (nType != SCTYPE_CLOSE) {
    va_list ap;
    va_start(ap, nHandle);
    dwBlock[1] = va_arg(ap, uint32_t);
    dwBlock[2] = va_arg(ap, uint32_t);
    va_end(ap);
  }
  return system_call(nType, kc::word(dwBlock));
}

extern "C" int close(int nHandle) {
  int nResult = 0;
  // The console descriptors were never opened through the kernel.
  if (nHandle > 2) nResult = file_io(SCTYPE_CLOSE, nHandle);
  if (nResult == 0) {
    FD_TBL* pTbl = get_fd_tbl();
    if (pTbl != nullptr) free_proc_fd(pTbl, nHandle);
  }
  return nResult;
}

extern "C" int read(int nHandle, void* pBuff, int nSize) {
  if (pBuff == nullptr || nSize == 0) return 0;
  return file_io(SCTYPE_READ, nHandle, kc::word(pBuff), nSize);
}

extern "C" int write(int nHandle, const void* pBuff, int nSize) {
  if (pBuff == nullptr || nSize == 0) return 0;
  return file_io(SCTYPE_WRITE, nHandle, kc::word(pBuff), nSize);
}

extern "C" long lseek(int nHandle, long lOffset, int nOrigin) {
  return file_io(SCTYPE_LSEEK, nHandle, lOffset, nOrigin);
}

extern "C" int rename(const char* pOldName, const char* pNewName) {
  if (pOldName == nullptr || pNewName == nullptr || pOldName[0] == 0 || pNewName[0] == 0) return -1;
  uint32_t dwBlock[2] = {kc::word(pOldName), kc::word(pNewName)};
  return kcall50<SCTYPE_RENAME>(dwBlock);
}

// There is no kernel call that removes a file.
extern "C" int remove(const char* pFileName) {
  (void)pFileName;
  return -1;
}

// ---------------------------------------------------------------------------
// Directories. A directory's descriptor comes from the same table as files.

extern "C" DIR* opendir(const char* pFileName) {
  FD_TBL* pTbl = get_fd_tbl();
  if (pTbl == nullptr) return nullptr;
  int nFd = alloc_proc_fd(pTbl);
  if (nFd < 0) return nullptr;
  int nKern = kcall52<SCTYPE_OPENDIR>(pFileName);
  if (nKern < 0) {
    free_proc_fd(pTbl, nFd);
    return nullptr;
  }
  set_proc_fd(pTbl, nFd, nKern);
  DIR* pDir = static_cast<DIR*>(malloc(sizeof(DIR)));
  if (pDir == nullptr) {
    kcall52<SCTYPE_CLOSEDIR>(nKern);
    free_proc_fd(pTbl, nFd);
    return nullptr;
  }
  memset(pDir, 0, sizeof(DIR));
  pDir->nHandle = nFd;
  return pDir;
}

namespace {
// Copies a name of the kernel's record into the entry: stops at its NUL,
// reads no further than its field and always leaves the result terminated.
void copy_name(char* pDst, const char* pSrc, int nSrcSize) {
  int nMax = nSrcSize < static_cast<int>(sizeof(DIRENT::szName)) ? nSrcSize
                                                                  : static_cast<int>(sizeof(DIRENT::szName)) - 1;
  int i = 0;
  for (; i < nMax && pSrc[i] != 0; ++i) pDst[i] = pSrc[i];
  pDst[i] = 0;
}
}  // namespace

extern "C" DIRENT* readdir(DIR* pDir) {
  FD_TBL* pTbl = get_fd_tbl();
  if (pTbl == nullptr || pDir == nullptr) return nullptr;
  FD_ENT* pEnt = get_proc_fd_ptr(pTbl, pDir->nHandle);
  if (pEnt == nullptr || pEnt->nKernHandle < 0) return nullptr;
  KDIRENT kd;
  // Cleared so that a field the kernel leaves alone reads as empty.
  memset(&kd, 0, sizeof kd);
  if (kcall52<SCTYPE_READDIR>(&kd, pEnt->nKernHandle) < 0) return nullptr;
  if (kd.szName[0] != 0)
    copy_name(pDir->dirent.szName, kd.szName, sizeof kd.szName);
  else
    copy_name(pDir->dirent.szName, kd.szAltName, sizeof kd.szAltName);
  pDir->dirent.dwInfo = kd.dwInfo;
  return &pDir->dirent;
}

extern "C" int closedir(DIR* pDir) {
  FD_TBL* pTbl = get_fd_tbl();
  if (pTbl == nullptr || pDir == nullptr) return -1;
  FD_ENT* pEnt = get_proc_fd_ptr(pTbl, pDir->nHandle);
  if (pEnt == nullptr) return -1;
  kcall52<SCTYPE_CLOSEDIR>(pEnt->nKernHandle);  // freed whatever the kernel says
  free_proc_fd(pTbl, pDir->nHandle);
  free(pDir);
  return 0;
}

// ---------------------------------------------------------------------------

// A buffer is handed back only when it holds every byte of the file: a read
// that delivers less than the size the seek found gives null like any other
// failure, with the buffer released and the file closed.
extern "C" void* load_file(const char* pS, int* pSize) {
  int nFd = open(pS, 0);
  if (nFd < 0) return nullptr;
  int nSize = lseek(nFd, 0, 2);
  if (pSize != nullptr) *pSize = nSize;
  if (nSize <= 0) {
    close(nFd);
    return nullptr;
  }
  void* pBuff = malloc(static_cast<uint32_t>(nSize));
  if (pBuff == nullptr) {
    close(nFd);
    return nullptr;
  }
  lseek(nFd, 0, 0);
  int nRead = read(nFd, pBuff, nSize);
  close(nFd);
  if (nRead != nSize) {
    free(pBuff);
    return nullptr;
  }
  return pBuff;
}
