// Program start-up: runs the program's main with the arguments the kernel
// keeps for the process and ends the process with main's result.
#include "ulib.h"

namespace {
using MainFn = int (*)(int, char**, char**);

struct KEXECVE_PARAM {
  uint32_t dwReserved;
  int32_t nArgc;
  char** argv;
  char** envp;
};
static_assert(sizeof(KEXECVE_PARAM) == 16);
static_assert(offsetof(KEXECVE_PARAM, nArgc) == 4);
static_assert(offsetof(KEXECVE_PARAM, argv) == 8);
static_assert(offsetof(KEXECVE_PARAM, envp) == 12);
}  // namespace

extern "C" KEXECVE_PARAM* copy_kexecve_param() {
  return reinterpret_cast<KEXECVE_PARAM*>(kcall52<SCTYPE_COPY_KEXECVE_PARAM>());
}

extern "C" [[noreturn]] void main_startup(uint32_t dwMain, uint32_t dwUArea) {
  (void)dwUArea;
  KEXECVE_PARAM* pParam = copy_kexecve_param();
  MainFn pMain = reinterpret_cast<MainFn>(dwMain);
  exit(pMain(pParam->nArgc, pParam->argv, pParam->envp));
}
