// Program start-up, registration of the library's kernel-entered entries,
// and the two helpers those entries call.
#include "uarea.h"
#include "ulib.h"

namespace {
using MainFn = int (*)(int, char**, char**);
}  // namespace

extern "C" int export_r3_function(uint32_t dwUAreaAddr) { return uarea::export_entries(dwUAreaAddr); }

extern "C" KEXECVE_PARAM* copy_kexecve_param() {
  return reinterpret_cast<KEXECVE_PARAM*>(kcall52<SCTYPE_COPY_KEXECVE_PARAM>());
}

// Registration comes first: the kernel knows the area's address before the
// area is set up. Neither result is examined; a process always gets to main.
// When main returns, the process ends as exit ends it, on the area this
// function registered: the one the kernel would hand back (the area is the
// program's, and a forked child keeps both it and the registration).
// Everything is inlined here (see uarea.h): this is the code every process
// runs.
extern "C" [[noreturn]] void main_startup(uint32_t dwMain, uint32_t dwUArea) {
  UAREA* pU = reinterpret_cast<UAREA*>(static_cast<uintptr_t>(dwUArea));
  uarea::export_entries(dwUArea);
  uarea::set_up(pU);
  KEXECVE_PARAM* pParam = copy_kexecve_param();
  MainFn pMain = reinterpret_cast<MainFn>(static_cast<uintptr_t>(dwMain));
  int nExitCode = pMain(pParam->nArgc, pParam->argv, pParam->envp);
  uarea::tear_down(pU);
  kcall52<SCTYPE_EXIT>(nExitCode);
  for (;;) {
  }  // the kernel does not return from call 2
}

// Called by r3_call_scheduler: returns when the kernel runs the thread again.
extern "C" void c_sctype_call_scheduler() { kcall50<SCTYPE_CALL_SCHEDULER>(0u); }

// Called by r3_thread_start when the thread function returns: ends the
// calling thread (id 0).
extern "C" [[noreturn]] void c_sctype_exit_user_thread() {
  kcall52<SCTYPE_REMOVE_THREAD>(0u);
  for (;;) {
  }  // the kernel does not return from call 10 with id 0
}

// A module descriptor begins with the module's alias text; this overwrites
// it, NUL included. Not used by the library itself.
extern "C" void set_module_alias(void* pM, const char* pAlias) {
  strcpy(static_cast<char*>(pM), pAlias);
}
