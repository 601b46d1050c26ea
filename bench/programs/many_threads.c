/* many_threads N: starts N threads that each wait on one event, lets them
 * all go and waits for every one; exits with the number that ended with 0. */
#include <quoll.h>

static uint32_t g_dwGo;

static void waiter(uint32_t dwParam) {
  (void)dwParam;
  wait_event(g_dwGo, 0xFFFFFFFF);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  static int tids[4096];
  int n = argc > 1 ? (int)dwDecValue(argv[1]) : 1000;
  if (n > 4096) n = 4096;
  g_dwGo = (uint32_t)create_event("");
  int started = 0;
  while (started < n && (tids[started] = create_thread((uint32_t)(uintptr_t)waiter, 0, 3, 0x4000)) >= 0) started++;
  for (int i = 0; i < started; i++) inc_event(g_dwGo);
  int ok = 0;
  for (int i = 0; i < started; i++) {
    int code = -1;
    if (waittid(tids[i], &code) == tids[i] && code == 0) ok++;
  }
  return ok == n ? 0 : 1;
}
