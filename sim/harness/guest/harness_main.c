/* The program the test harness runs: the harness stops the process when it
 * reaches main, calls module functions from there, then lets main return the
 * value it stored in g_nMainResult. */
#include <quoll.h>

volatile int g_nMainResult;

int main(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  return g_nMainResult;
}
