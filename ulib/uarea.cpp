// The user area: found through the kernel on every use, set up once by the
// start-up code and torn down by exit (uarea.h holds both, inlined there).
#include "uarea.h"

#include "ulib.h"

// The kernel hands back what was registered with call 3. The record is
// cleared first, so a kernel that fills nothing yields null. Never cached:
// the address is the kernel's to give, per process.
extern "C" UAREA* get_uarea() { return uarea::registered(); }

extern "C" int init_uarea(UAREA* pU) {
  uarea::set_up(pU);
  return 0;
}

extern "C" void tear_down_uarea(UAREA* pU) {
  if (pU->byInitFlag == 0) return;
  close_fd_tbl(&pU->FDTbl);
  uarea::close_env_buff(&pU->EnvBuff);
  pU->byInitFlag = 0;
}

// Without a user area (the kernel gives none) there is nothing to release.
extern "C" int close_uarea() {
  UAREA* pU = get_uarea();
  if (pU == nullptr) return -1;
  uarea::tear_down(pU);
  return 0;
}
