/* zcat FILE...: shows gzip or zlib compressed files, inflated by inflib.mod. */
#include <quoll.h>

#include "common.h"

int main(int argc, char** argv, char** envp) {
  enter_pwd(envp);
  if (argc < 2) {
    printf("usage: zcat FILE...\n");
    return 2;
  }
  int nFailed = 0;
  for (int i = 1; i < argc; i++) nFailed |= zcat_file("zcat", argv[i]);
  return nFailed;
}
