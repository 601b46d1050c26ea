/* Says it is ready, then never yields and never pauses. */
#include <quoll.h>

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  printf("spinning\n");
  for (volatile unsigned n = 0;; n++) {
  }
}
