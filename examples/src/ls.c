/* ls [DIR...]: lists directories (the current one without a name). */
#include <quoll.h>

#include "common.h"

int main(int argc, char** argv, char** envp) {
  enter_pwd(envp);
  if (argc < 2) return list_dir("ls", ".");
  int nFailed = 0;
  for (int i = 1; i < argc; i++) {
    if (argc > 2) printf("%s:\n", argv[i]);
    nFailed |= list_dir("ls", argv[i]);
  }
  return nFailed;
}
