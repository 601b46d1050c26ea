/* A program that takes all it can: shared memory, processes and threads,
 * each in a loop until the kernel refuses. Each refusal must be the call's
 * own failure (-1), with the program going on, and what was taken must be
 * given back once it is let go. */
#include <quoll.h>

#define TRIES 100000

static uint32_t g_dwEvent;

static void waiter(uint32_t dwParam) {
  (void)dwParam;
  wait_event(g_dwEvent, 0xFFFFFFFF);
}

static int take_shared_memory(void) {
  static int ids[TRIES];
  int n = 0;
  while (n < TRIES && (ids[n] = shmem_create("", 64u << 20)) >= 0) n++;
  if (n == TRIES || n == 0) return 0;
  for (int i = 0; i < n; i++) shmem_close(ids[i]);
  /* The blocks' memory is back: as many can be made again. */
  int again = 0;
  while (again < n && (ids[again] = shmem_create("", 64u << 20)) >= 0) again++;
  for (int i = 0; i < again; i++) shmem_close(ids[i]);
  printf("shmem_create: refused after %d blocks, and %d again\n", n, again);
  return again == n;
}

static int take_processes(void) {
  int n = 0;
  for (; n < 1000; n++) {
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
    if (wait(&code) < 0) return 0;
  printf("fork: refused after %d children\n", n);
  return n < 1000;
}

static int take_threads(void) {
  static int tids[1000];
  int n = 0;
  while (n < 1000 && (tids[n] = create_thread((uint32_t)(uintptr_t)waiter, 0, 3, 0x4000)) >= 0) n++;
  for (int i = 0; i < n; i++) inc_event(g_dwEvent);
  int code = 0;
  for (int i = 0; i < n; i++)
    if (waittid(tids[i], &code) < 0) return 0;
  printf("create_thread: refused after %d threads\n", n);
  return n < 1000;
}

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  g_dwEvent = (uint32_t)create_event("");
  int ok = take_shared_memory();
  ok += take_processes();
  ok += take_threads();
  printf("%d of 3 held\n", ok);
  return ok;
}
