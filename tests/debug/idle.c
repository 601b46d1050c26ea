/* A program whose every thread waits, for the GDB sessions that stop a
 * machine with nothing to run. The first argument says how it waits:
 *   p  the main thread and a second one in pause, for ever
 *   s  the main thread and a second one on a semaphore nobody posts
 *   d  a delay of two and a half seconds (under --clock real), then "awake"
 *   k  a key from a terminal that never types one */
#include <quoll.h>

static int g_nSem;

static void wait_on_sem(uint32_t dwParam) {
  (void)dwParam;
  sem_wait((uint32_t)g_nSem);
}

static void wait_in_pause(uint32_t dwParam) {
  (void)dwParam;
  for (;;) pause();
}

int main(int argc, char** argv) {
  char how = argc > 1 ? argv[1][0] : 'p';
  if (how == 'd') {
    printf("sleeping\n");
    delay(2500);
    printf("awake\n");
    return 0;
  }
  if (how == 'k') {
    printf("waiting for a key\n");
    return getch();
  }
  if (how == 's') {
    g_nSem = sem_create("nobody", 1, 0);
    create_thread((uint32_t)wait_on_sem, 0, 0, 0);
    printf("waiting on the semaphore\n");
    sem_wait((uint32_t)g_nSem);
    return 1;
  }
  create_thread((uint32_t)wait_in_pause, 0, 0, 0);
  printf("waiting in pause\n");
  for (;;) pause();
}
