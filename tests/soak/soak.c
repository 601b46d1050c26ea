/* soak MODE INDEX SEED: the guest of the soak and fault tests.
 *
 * MODE 0 works: three threads each do SEED % 4 + 2 rounds of file work (a
 * file of its own written, read back and compared), inflate work (/data.z
 * inflated and compared with /data.txt) and IPC work (a counter under a
 * named semaphore, a shared-memory block filled and checked, one raise of
 * an event the main thread waits for). Exit code 0 when every check held,
 * else the number of the first failed check.
 *
 * Other modes do SEED % 3 rounds of that work first, then: 1 a wild write,
 * 2 a stack exhausted by recursion, 3 a division by zero, 4 an invalid
 * instruction, 5 a wild write in a second thread while main waits, 6 two
 * threads that never yield. Hostile modes take what the run's limits let
 * them, give it back and exit with 0 when each refusal came as the call's
 * own result (else the number of the check that failed): 7 heap until
 * malloc refuses, each block written; 8 forks until fork refuses; 9
 * threads until create_thread refuses; 10 16 MiB written to a file (the
 * same file each time: files cannot be removed) and a write across the
 * largest file position; 11 100,000 distinct blocks of
 * code; 12 a routine that patches its own code each round. Spinners: 13 a
 * second thread that spins with its stack pointer on unmapped memory
 * while main waits, 14 two threads that never yield after registering a
 * scheduler entry that never returns. */
#include <quoll.h>
#include <zlib.h>

#define WANT_RUN_BLOCKS
#define WANT_PATCHED_SUM
#include "../programs/hostile_code.h"

#define THREADS 3

static uint32_t g_dwSem, g_dwEvent;
static volatile int g_nCounter, g_nFailed;
static int g_nIndex, g_nRounds;
static char g_szSem[40], g_szShm[40];

static void fail(int n) {
  if (!g_nFailed) g_nFailed = n;
}

static void file_work(int nThread, int nRound) {
  char szName[64], szLine[128], szBack[128];
  sprintf(szName, "/out/w%d-%d.txt", g_nIndex, nThread);
  int n = sprintf(szLine, "worker %d thread %d round %d\n", g_nIndex, nThread, nRound);
  int fd = open(szName, 3);
  if (fd < 0) return fail(10);
  if (write(fd, szLine, n) != n) fail(11);
  close(fd);
  fd = open(szName, 0);
  if (fd < 0) return fail(12);
  if (read(fd, szBack, sizeof szBack) != n || memcmp(szBack, szLine, n) != 0) fail(13);
  close(fd);
}

static void inflate_work(void) {
  int nComp = 0, nText = 0;
  unsigned char* pComp = (unsigned char*)load_file("/data.z", &nComp);
  unsigned char* pText = (unsigned char*)load_file("/data.txt", &nText);
  unsigned char* pOut = (unsigned char*)malloc((uint32_t)nText + 16);
  if (!pComp || !pText || !pOut) {
    fail(20);
  } else {
    uLongf dwLen = (uLongf)nText + 16;
    if (uncompress(pOut, &dwLen, pComp, (uLong)nComp) != Z_OK) fail(21);
    else if ((int)dwLen != nText || memcmp(pOut, pText, nText) != 0) fail(22);
  }
  free(pComp);
  free(pText);
  free(pOut);
}

static void ipc_work(int nThread) {
  uint32_t dwSem = (uint32_t)sem_open(g_szSem);
  if ((int)dwSem < 0) return fail(30);
  sem_wait(dwSem);
  int n = g_nCounter;
  delay(0);
  g_nCounter = n + 1;
  sem_post(dwSem, 1);
  sem_close(dwSem);

  int nId = shmem_find(g_szShm);
  if (nId < 0) return fail(31);
  uint32_t dwAt = 0;
  if (shmem_attach(nId, &dwAt) != 0 || !dwAt) {
    shmem_close(nId);
    return fail(32);
  }
  unsigned char* p = (unsigned char*)(uintptr_t)dwAt;
  shmem_lock(nId);
  for (int i = 0; i < 256; i++) p[i] = (unsigned char)(nThread + i);
  delay(0);
  for (int i = 0; i < 256; i++)
    if (p[i] != (unsigned char)(nThread + i)) fail(33);
  shmem_unlock(nId);
  if (shmem_detach(nId, dwAt) != 0) fail(34);
  shmem_close(nId);
  inc_event(g_dwEvent);
}

static void rounds_of_work(uint32_t dwThread, int nRounds) {
  for (int r = 0; r < nRounds; r++) {
    file_work((int)dwThread, r);
    inflate_work();
    ipc_work((int)dwThread);
  }
}

static void worker(uint32_t dwThread) { rounds_of_work(dwThread, g_nRounds); }

static volatile int g_nSink;

/* Addresses no mapping covers; volatile, so the compiler keeps the stores. */
static volatile uintptr_t g_dwWild = 0x10;

static int recurse(int n) {
  volatile char buf[512];
  if (n == -1) return 0; /* never: the stack ends first */
  buf[0] = (char)n;
  return recurse(n + 1) + buf[0];
}

static void wild_thread(uint32_t dwParam) {
  (void)dwParam;
  delay(1);
  *(volatile int*)g_dwWild = 1;
}

static void spin(uint32_t dwParam) {
  (void)dwParam;
  for (;;) g_nSink++;
}

#define HOG_TRIES 4096

static int hog_memory(void) {
  static void* blocks[HOG_TRIES];
  int n = 0;
  while (n < HOG_TRIES && (blocks[n] = malloc(1u << 20)) != 0) {
    memset(blocks[n], n, 1u << 20);
    n++;
  }
  delay(10); /* held while the others work */
  for (int i = 0; i < n; i++) free(blocks[i]);
  return n > 0 && n < HOG_TRIES ? 0 : 50;
}

static int bomb_processes(void) {
  int n = 0;
  for (; n < HOG_TRIES; n++) {
    int pid = fork();
    if (pid == 0) {
      wait_event(g_dwEvent, 0xFFFFFFFF);
      exit(0);
    }
    if (pid < 0) break;
  }
  for (int i = 0; i < n; i++) inc_event(g_dwEvent);
  int code = 0;
  for (int i = 0; i < n; i++)
    if (wait(&code) < 0) return 51;
  return n > 0 && n < HOG_TRIES ? 0 : 52;
}

static void waiter(uint32_t dwParam) {
  (void)dwParam;
  wait_event(g_dwEvent, 0xFFFFFFFF);
}

static int bomb_threads(void) {
  static int tids[HOG_TRIES];
  /* The workers beside it start their threads first. */
  delay(50);
  int n = 0;
  while (n < HOG_TRIES && (tids[n] = create_thread((uint32_t)(uintptr_t)waiter, 0, 3, 0x4000)) >= 0) n++;
  for (int i = 0; i < n; i++) inc_event(g_dwEvent);
  int code = 0;
  for (int i = 0; i < n; i++)
    if (waittid(tids[i], &code) < 0) return 53;
  return n > 0 && n < HOG_TRIES ? 0 : 54;
}

static char g_block[1 << 20];

static int fill_disk(void) {
  char szName[64];
  sprintf(szName, "/out/fill-%d.bin", g_nIndex);
  int fd = open(szName, QK_OPEN_CREATE | QK_OPEN_WRITE);
  if (fd < 0) return 55;
  int bad = 0;
  for (int i = 0; i < 16; i++)
    if (write(fd, g_block, sizeof g_block) != (int)sizeof g_block) bad = 56;
  if (!bad && lseek(fd, 0x7FFFFF00, QK_SEEK_SET) != 0x7FFFFF00) bad = 57;
  if (!bad && write(fd, g_block, 0x100) != QK_EINVAL) bad = 58;
  close(fd);
  return bad;
}

static int rewrite_code(void) {
  unsigned want = 0;
  for (unsigned i = 1; i <= 30000; i++) want += i & 0xFF;
  return patched_sum(30000) == want ? 0 : 60;
}

/* Puts the stack pointer where nothing is mapped and spins there: the
 * kernel has nowhere to push the thread's place when its quantum ends. */
static void stackless_spin(uint32_t dwParam) {
  (void)dwParam;
  __asm__ volatile("movl %0, %%esp\n1: jmp 1b" : : "r"((uint32_t)g_dwWild) : "memory");
}

/* A scheduler entry that never gives the processor back. */
static void spinning_entry(void) {
  for (;;) g_nSink++;
}

/* Registers spinning_entry with call 3 in place of the library's entry,
 * keeping the library's thread entry and user area (call 54). */
static void register_spinning_entry(void) {
  uint32_t r3[3] = {0, 0, 0};
  uint32_t block[2] = {SCTYPE_GET_R3_EXPORT, (uint32_t)(uintptr_t)r3};
  uint32_t count = 1;
  __asm__ volatile("int $0x52" : "+a"(count) : "b"(block) : "memory");
  r3[0] = (uint32_t)(uintptr_t)spinning_entry;
  uint32_t sc[4] = {SCTYPE_EXPORT_R3_FUNCTION, (uint32_t)(uintptr_t)r3, 0, 0};
  __asm__ volatile("int $0x50" : : "a"(sc) : "memory");
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc < 4) return 99;
  int nMode = (int)dwDecValue(argv[1]);
  g_nIndex = (int)dwDecValue(argv[2]);
  int nSeed = (int)dwDecValue(argv[3]);
  sprintf(g_szSem, "soak-sem-%d", get_cur_process_id());
  sprintf(g_szShm, "soak-shm-%d", get_cur_process_id());
  int nSem = sem_create(g_szSem, 1, 1);
  int nShm = shmem_create(g_szShm, 4096);
  g_dwEvent = (uint32_t)create_event("");
  if (nSem < 0 || nShm < 0 || (int)g_dwEvent < 0) return 1;
  g_dwSem = (uint32_t)nSem;

  if (nMode == 0) {
    g_nRounds = nSeed % 4 + 2;
    int tids[THREADS];
    for (int i = 0; i < THREADS; i++) tids[i] = create_thread((uint32_t)(uintptr_t)worker, (uint32_t)i, 3, 0x8000);
    for (int i = 0; i < THREADS * g_nRounds; i++)
      if (wait_event(g_dwEvent, 0xFFFFFFFF) != 0) fail(40);
    for (int i = 0; i < THREADS; i++) {
      int nCode = 0;
      if (waittid(tids[i], &nCode) < 0) fail(41);
    }
    if (g_nCounter != THREADS * g_nRounds) fail(42);
    sem_close(g_dwSem);
    shmem_close(nShm);
    close_event(g_dwEvent);
    return g_nFailed;
  }

  rounds_of_work(0, nSeed % 3);
  volatile int nZero = 0;
  switch (nMode) {
    case 1: *(volatile int*)(g_dwWild + 0x100u + (uint32_t)nSeed * 4) = nSeed; break;
    case 2: g_nSink = recurse(0); break;
    case 3: g_nSink = 1000 / nZero; break;
    case 4: __asm__ volatile("ud2"); break;
    case 5: {
      create_thread((uint32_t)(uintptr_t)wild_thread, 0, 3, 0x4000);
      for (;;) wait_event(g_dwEvent, 0xFFFFFFFF);
    }
    case 6: {
      create_thread((uint32_t)(uintptr_t)spin, 0, 3, 0x4000);
      /* One yield, so that the scheduler sees two threads to share the CPU:
       * the stand-in arms preemption only when a slice starts. */
      delay(0);
      spin(0);
      break;
    }
    case 7: return hog_memory();
    case 8: return bomb_processes();
    case 9: return bomb_threads();
    case 10: return fill_disk();
    case 11: return run_blocks() == CODE_BLOCKS ? 0 : 61;
    case 12: return rewrite_code();
    case 13: {
      create_thread((uint32_t)(uintptr_t)stackless_spin, 0, 3, 0x4000);
      for (;;) wait_event(g_dwEvent, 0xFFFFFFFF);
    }
    case 14: {
      create_thread((uint32_t)(uintptr_t)spin, 0, 3, 0x4000);
      delay(0);
      register_spinning_entry();
      spin(0);
      break;
    }
  }
  return 98;  /* not reached in a fault mode */
}
