// The user area: found through the kernel on every use, set up once by the
// start-up code and torn down by exit.
#include "uarea.h"

#include "ulib.h"

// The descriptor table and the environment buffer live in the user area but
// belong to their own sources.
extern "C" {
int init_fd_tbl(FD_TBL* pFDTbl);
int close_fd_tbl(FD_TBL* pFDTbl);
int init_env_buff(ENV_BUFF* pEnv);
int close_env_buff(ENV_BUFF* pEnv);
}

// The kernel hands back what was registered with call 3. The record is
// cleared first, so a kernel that fills nothing yields null. Never cached:
// the address is the kernel's to give, per process.
extern "C" UAREA* get_uarea() {
  R3_EXPORT r;
  r.dwSchedEntry = 0;
  r.dwThreadEntry = 0;
  r.dwUAreaAddr = 0;
  kcall52<SCTYPE_GET_R3_EXPORT>(&r);
  return reinterpret_cast<UAREA*>(static_cast<uintptr_t>(r.dwUAreaAddr));
}

// Writes the block's sizeof(UAREA) bytes and nothing past them. Out of memory is left
// to the table and the buffer to record (no chunk, no buffer); the area
// counts as set up all the same.
extern "C" int init_uarea(UAREA* pU) {
  uint8_t* p = reinterpret_cast<uint8_t*>(pU);
  for (size_t i = 0; i < sizeof(UAREA); ++i) p[i] = 0;
  init_fd_tbl(&pU->FDTbl);
  init_env_buff(&pU->EnvBuff);
  pU->byInitFlag = 1;
  pU->szCWD[0] = '/';
  pU->szCWD[1] = '\0';
  return 0;
}

// Closes every open descriptor and releases the table's chunks and the
// environment buffer. A second call (exit after exit, or from two threads in
// turn) finds the flag cleared and releases nothing. The current directory
// and the signal table stay as they are.
extern "C" int close_uarea() {
  UAREA* pU = get_uarea();
  if (pU == nullptr) return -1;
  if (pU->byInitFlag == 0) return 0;
  close_fd_tbl(&pU->FDTbl);
  close_env_buff(&pU->EnvBuff);
  pU->byInitFlag = 0;
  return 0;
}
