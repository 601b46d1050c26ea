/* Writes a file, reads it back line by line through a stream, loads it
 * whole, renames a second file and back, and lists the directory. Exits
 * with 42 when everything matched, or with the number of the step that
 * went wrong. */
#include <quoll.h>

static const char kText[] = "first line\r\nsecond line\r\n";

static int step_failed(int nStep, const char* pWhat) {
  printf("step %d failed: %s\n", nStep, pWhat);
  return nStep;
}

/* Prints a line without its CR or CR LF end. */
static void print_line(const char* pLine) {
  char szT[64];
  int n = 0;
  while (pLine[n] != 0 && pLine[n] != '\r' && n < 63) {
    szT[n] = pLine[n];
    n++;
  }
  szT[n] = 0;
  printf("line: %s\n", szT);
}

int main(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  int nLen = strlen(kText);

  int fd = open("/notes.txt", 3);
  if (fd != 3) return step_failed(1, "open for writing");
  if (write(fd, kText, nLen) != nLen) return step_failed(2, "write");
  if (lseek(fd, 0, 2) != nLen) return step_failed(3, "lseek");
  if (close(fd) != 0) return step_failed(4, "close");

  fd = open("/other.txt", 3);
  if (fd != 3) return step_failed(5, "descriptor 3 again");
  if (write(fd, "abc", 3) != 3) return step_failed(6, "write other");
  close(fd);

  FT* pF = fopen("/notes.txt", "r");
  if (pF == 0) return step_failed(7, "fopen");
  char szLine[64];
  while (fgets(szLine, sizeof szLine, pF) != 0) print_line(szLine);
  printf("eof %d at %d\n", feof(pF), ftell(pF));
  if (fclose(pF) != 0) return step_failed(8, "fclose");

  int nSize = 0;
  char* pAll = (char*)load_file("/notes.txt", &nSize);
  if (pAll == 0 || nSize != nLen || memcmp(pAll, kText, nLen) != 0) return step_failed(9, "load_file");
  free(pAll);

  if (rename("/other.txt", "/moved.txt") != 0) return step_failed(10, "rename");
  if (open("/other.txt", 0) != -1) return step_failed(11, "old name gone");
  if (rename("/moved.txt", "/other.txt") != 0) return step_failed(12, "rename back");

  DIR* pDir = opendir("/");
  if (pDir == 0) return step_failed(13, "opendir");
  DIRENT* pEnt;
  while ((pEnt = readdir(pDir)) != 0) printf("entry %s %u\n", pEnt->szName, pEnt->dwInfo);
  if (closedir(pDir) != 0) return step_failed(14, "closedir");
  return 42;
}
