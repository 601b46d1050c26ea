/* sortlines [-r] [FILE]: shows the lines of FILE, or of standard input,
 * sorted with qsort. */
#include <quoll.h>

#include "common.h"

int main(int argc, char** argv, char** envp) {
  enter_pwd(envp);
  int nReverse = argc > 1 && strcmp(argv[1], "-r") == 0;
  if (argc > 2 + nReverse) {
    printf("usage: sortlines [-r] [FILE]\n");
    return 2;
  }
  return sort_file("sortlines", argc > 1 + nReverse ? argv[1 + nReverse] : 0, nReverse);
}
