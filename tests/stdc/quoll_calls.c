/* A --std-c program that uses Quoll's own calls beside newlib's: threads
 * and a semaphore from <quoll/proc.h> and <quoll/ipc.h>, zlib from
 * <zlib.h>, and newlib's printf, malloc, strtol and getenv. It builds without a
 * clash and each part does its work. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <quoll/ipc.h>
#include <quoll/proc.h>
#include <zlib.h>

static uint32_t g_dwSem;
static volatile long g_lTotal;

static void worker(uint32_t dwArg) {
  for (int i = 0; i < 100; i++) {
    sem_wait(g_dwSem);
    long lSeen = g_lTotal;
    delay(0);
    g_lTotal = lSeen + (long)dwArg;
    sem_post(g_dwSem, 1);
  }
}

int main(void) {
  int nSem = sem_create("stdc_calls", 1, 1);
  if (nSem < 0) return 1;
  g_dwSem = (uint32_t)nSem;
  int tids[3];
  for (int i = 0; i < 3; i++) tids[i] = create_thread((uint32_t)(uintptr_t)worker, (uint32_t)(i + 1), 3, 0x4000);
  for (int i = 0; i < 3; i++) waittid(tids[i], 0);
  sem_close(g_dwSem);
  printf("threads added up to %ld\n", g_lTotal);

  /* "hello" compressed by zlib (deflate, level 9). */
  static const unsigned char packed[] = {0x78, 0xda, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
  char* out = malloc(16);
  uLongf n = 16;
  int rc = uncompress((Bytef*)out, &n, packed, sizeof packed);
  printf("uncompress -> %d [%.*s] %s\n", rc, (int)n, out, strncmp(zlibVersion(), "1.2", 3) == 0 ? "1.2.x" : "?");
  free(out);
  printf("process %s, strtol %ld\n", get_cur_process_id() > 0 ? "has an id" : "has none", strtol("0x2a", 0, 16));
  const char* pGreeting = getenv("GREETING");
  printf("getenv GREETING -> %s, HOME -> %s\n", pGreeting ? pGreeting : "(none)", getenv("HOME") ? "set" : "(none)");
  return 0;
}
