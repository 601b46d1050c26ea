/* fork_heap MIB FORKS [TOUCH]: takes MIB MiB of heap and writes one page
 * in every TOUCH (default 1: every page; 0: none), then forks FORKS
 * children one after another; each child checks the bytes the parent wrote
 * at a few places and exits. Exits with 0 when every child saw its
 * parent's memory. */
#include <quoll.h>

int main(int argc, char** argv, char** envp) {
  (void)envp;
  uint32_t mib = argc > 1 ? dwDecValue(argv[1]) : 64;
  int forks = argc > 2 ? (int)dwDecValue(argv[2]) : 1;
  uint32_t touch = argc > 3 ? dwDecValue(argv[3]) : 1;
  uint32_t step = touch ? touch * 4096 : 0;
  uint32_t size = mib << 20;
  uint8_t* heap = malloc(size);
  if (!heap) return 2;
  if (step)
    for (uint32_t i = 0; i < size; i += step) heap[i] = (uint8_t)(i >> 12 | 1);
  for (int k = 0; k < forks; k++) {
    int pid = fork();
    if (pid == 0) {
      for (uint32_t i = 0; step && i < size; i += step * 97)
        if (heap[i] != (uint8_t)(i >> 12 | 1)) exit(1);
      exit(0);
    }
    if (pid < 0) return 3;
    int code = -1;
    if (wait(&code) != pid || code != 0) return 4;
  }
  return 0;
}
