/* zcat FILE...: shows gzip or zlib compressed files, inflated by inflib.mod;
 * "-" is standard input. As a filter on the host, inflated bytes alone reach
 * standard output with quoll-run --filter:
 *   quoll-run --filter zcat.exe - < story.txt.gz > story.txt */
#include <quoll.h>

#include "common.h"

int main(int argc, char** argv, char** envp) {
  enter_pwd(envp);
  if (argc < 2) {
    printf("usage: zcat FILE... (- for standard input)\n");
    return 2;
  }
  int nFailed = 0;
  for (int i = 1; i < argc; i++)
    nFailed |= strcmp(argv[i], "-") == 0 ? zcat_stdin("zcat") : zcat_file("zcat", argv[i]);
  return nFailed;
}
