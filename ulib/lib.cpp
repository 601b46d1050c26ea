// Program start-up, registration of the library's kernel-entered entries,
// and the two helpers those entries call.
#include "uarea.h"
#include "ulib.h"

namespace {
using MainFn = int (*)(int, char**, char**);
}  // namespace

extern "C" {
// Entered by the kernel only (gates.S).
void r3_call_scheduler();
void r3_thread_start();
int init_uarea(UAREA* pU);
}

// The record is on the stack for the duration of the call only; the kernel
// keeps its own copy.
extern "C" int export_r3_function(uint32_t dwUAreaAddr) {
  R3_EXPORT r;
  r.dwSchedEntry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r3_call_scheduler));
  r.dwThreadEntry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r3_thread_start));
  r.dwUAreaAddr = dwUAreaAddr;
  return kcall50<SCTYPE_EXPORT_R3_FUNCTION>(&r);
}

extern "C" KEXECVE_PARAM* copy_kexecve_param() {
  return reinterpret_cast<KEXECVE_PARAM*>(kcall52<SCTYPE_COPY_KEXECVE_PARAM>());
}

// Registration comes first: the kernel knows the area's address before the
// area is set up. Neither result is examined; a process always gets to main.
extern "C" [[noreturn]] void main_startup(uint32_t dwMain, uint32_t dwUArea) {
  export_r3_function(dwUArea);
  init_uarea(reinterpret_cast<UAREA*>(static_cast<uintptr_t>(dwUArea)));
  KEXECVE_PARAM* pParam = copy_kexecve_param();
  MainFn pMain = reinterpret_cast<MainFn>(static_cast<uintptr_t>(dwMain));
  exit(pMain(pParam->nArgc, pParam->argv, pParam->envp));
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
