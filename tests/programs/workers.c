/* workers N: N threads each add 1 to a shared counter 100 times under a
 * semaphore; exits with N when the total is exact, else -1. */
#include <quoll.h>

static volatile int g_nCounter;
static uint32_t g_dwSem;

static void worker(uint32_t dwParam) {
  (void)dwParam;
  for (int i = 0; i < 100; i++) {
    sem_wait(g_dwSem);
    int n = g_nCounter;
    delay(0);
    g_nCounter = n + 1;
    sem_post(g_dwSem, 1);
  }
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  int nThreads = argc > 1 ? (int)dwDecValue(argv[1]) : 4;
  char szName[32];
  sprintf(szName, "workers-%d", get_cur_process_id());
  int nSem = sem_create(szName, 1, 1);
  if (nSem < 0) return -1;
  g_dwSem = (uint32_t)nSem;
  int tids[64];
  if (nThreads > 64) nThreads = 64;
  for (int i = 0; i < nThreads; i++) tids[i] = create_thread((uint32_t)(uintptr_t)worker, (uint32_t)i, 3, 0x4000);
  for (int i = 0; i < nThreads; i++) {
    int nCode = 0;
    waittid(tids[i], &nCode);
  }
  sem_close(g_dwSem);
  return g_nCounter == nThreads * 100 ? nThreads : -1;
}
