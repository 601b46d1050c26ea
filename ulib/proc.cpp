// Processes and threads: thin wrappers over one kernel call each, passing
// their arguments unchanged and returning the kernel's result. Ids and
// handles are the kernel's opaque 32-bit values.
#include "ulib.h"

extern "C" int find_pid(const char* pProcessAlias) { return kcall52<SCTYPE_FIND_PID>(pProcessAlias); }

// Id 0 ends the calling thread; the kernel does not return from that.
extern "C" int remove_thread(uint32_t dwTID) { return kcall52<SCTYPE_REMOVE_THREAD>(dwTID); }

extern "C" int set_thread_alias(uint32_t dwTID, const char* pAlias) {
  return kcall52<SCTYPE_SET_THREAD_ALIAS>(dwTID, pAlias);
}

extern "C" int set_process_alias(uint32_t dwTID, const char* pAlias) {
  return kcall52<SCTYPE_SET_PROCESS_ALIAS>(dwTID, pAlias);
}

extern "C" int set_fg_tid(uint32_t dwTID) { return kcall52<SCTYPE_SET_FG_TID>(dwTID); }
extern "C" int set_fg_proc(uint32_t dwID) { return kcall52<SCTYPE_SET_FG_PROC>(dwID); }
extern "C" int get_cur_thread_id() { return kcall50<SCTYPE_GET_CUR_THREAD_ID>(0u); }
extern "C" int get_cur_process_id() { return kcall52<SCTYPE_GET_CUR_PROCESS_ID>(); }

// The block is the kernel's layout (see quoll/proc.h); the library does not
// read it, and the caller releases it with free_process_snapshot.
extern "C" void* alloc_process_snapshot() {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(kcall52<SCTYPE_ALLOC_PROCESS_SNAPSHOT>()));
}

extern "C" int free_process_snapshot(void* pSnapShot) {
  if (pSnapShot != nullptr) free(pSnapShot);
  return 0;
}

extern "C" int wait(int* pExitCode) { return kcall52<SCTYPE_WAIT>(pExitCode); }
extern "C" int waitpid(int nPID, int* pExitCode) { return kcall52<SCTYPE_WAITPID>(nPID, pExitCode); }
extern "C" int waittid(int nTID, int* pExitCode) { return kcall52<SCTYPE_WAITTID>(nTID, pExitCode); }

extern "C" int execve(const char* pFile, char** argv, char** envp) {
  return kcall52<SCTYPE_EXECVE>(pFile, argv, envp);
}

extern "C" int kx_cpu_usage(int nResetFlag) { return kcall52<SCTYPE_CPU_USAGE>(nResetFlag); }

// The kernel takes the stack size first, unlike this function's order; a
// negative state asks for the default, 3.
extern "C" int create_thread(uint32_t dwFunc, uint32_t dwParam, int nState, uint32_t dwStackSize) {
  if (nState < 0) nState = 3;
  return kcall52<SCTYPE_CREATE_THREAD>(dwStackSize, dwFunc, dwParam, nState);
}

// The kernel gets the stack pointer just below the saved EBX, ESI and EDI:
// the child resumes from that stack with those three registers to restore.
// The pushes are invisible to the compiler, so this function keeps a frame
// pointer and addresses nothing through ESP between them and the pops.
extern "C" [[gnu::noinline, gnu::optimize("no-omit-frame-pointer")]] int fork() {
  uint32_t dwSP;
  asm volatile("pushl %%ebx\n\tpushl %%esi\n\tpushl %%edi\n\tmovl %%esp, %0" : "=r"(dwSP) : : "memory");
  int nResult = kcall52<SCTYPE_FORK>(dwSP);
  asm volatile("popl %%edi\n\tpopl %%esi\n\tpopl %%ebx" : : : "ebx", "esi", "edi", "memory");
  return nResult;
}
