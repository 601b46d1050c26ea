// Semaphores, events and shared memory: thin wrappers over one kernel call
// each. The objects live in the kernel; the library keeps no state for them
// and passes every handle and id on untested, except that an event handle of
// 0 is never valid and is refused here without asking the kernel.
#include "ulib.h"

extern "C" {

int sem_create(const char* pName, int nMaxCounter, uint32_t dwAttrib) {
  return kcall52<SCTYPE_SEM_CREATE>(pName, nMaxCounter, dwAttrib);
}
int sem_open(const char* pName) { return kcall52<SCTYPE_SEM_OPEN>(pName); }
int sem_close(uint32_t dwSem) { return kcall52<SCTYPE_SEM_CLOSE>(dwSem); }
int sem_post(uint32_t dwSem, uint32_t dwOption) { return kcall52<SCTYPE_SEM_POST>(dwSem, dwOption); }
int sem_wait(uint32_t dwSem) { return kcall52<SCTYPE_SEM_WAIT>(dwSem); }

int create_event(const char* pName) { return kcall52<SCTYPE_CREATE_EVENT>(pName); }

int close_event(uint32_t dwHandle) {
  if (dwHandle == 0) return -1;
  return kcall52<SCTYPE_CLOSE_EVENT>(dwHandle);
}

int wait_event(uint32_t dwHandle, uint32_t dwTimeOut) {
  if (dwHandle == 0) return -1;
  return kcall52<SCTYPE_WAIT_EVENT>(dwHandle, dwTimeOut);
}

int inc_event(uint32_t dwHandle) {
  if (dwHandle == 0) return -1;
  return kcall52<SCTYPE_INC_EVENT>(dwHandle);
}

int shmem_create(const char* pName, uint32_t dwSize) { return kcall52<SCTYPE_SHMEM_CREATE>(pName, dwSize); }
int shmem_close(int nID) { return kcall52<SCTYPE_SHMEM_CLOSE>(nID); }
int shmem_attach(int nID, void* pAddr) { return kcall52<SCTYPE_SHMEM_ATTACH>(nID, pAddr); }
int shmem_detach(int nID, uint32_t dwAddr) { return kcall52<SCTYPE_SHMEM_DETACH>(nID, dwAddr); }
int shmem_find(const char* pName) { return kcall52<SCTYPE_SHMEM_FIND>(pName); }
int shmem_lock(int nID) { return kcall52<SCTYPE_SHMEM_LOCK>(nID); }
int shmem_unlock(int nID) { return kcall52<SCTYPE_SHMEM_UNLOCK>(nID); }

}  // extern "C"
