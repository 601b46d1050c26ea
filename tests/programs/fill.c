/* A program that fills the disk: writes 1 MiB blocks until the kernel
 * refuses, then writes across the 2 GiB position. The run's quota ends the
 * first, a refused write the second, and lseek still answers the end. */
#include <quoll.h>

static char g_block[1 << 20];

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  int held = 0;
  int fd = open("/big.bin", QK_OPEN_CREATE | QK_OPEN_WRITE);
  if (fd < 0) return 98;
  long at = lseek(fd, 0x7FFFFF00, QK_SEEK_SET);
  int across = write(fd, g_block, 0x100);
  int below = write(fd, g_block, 0xFF);
  long end = lseek(fd, 0, QK_SEEK_END);
  printf("at %x: across %d, below %d, end %x\n", (unsigned)at, across, below, (unsigned)end);
  held += across == QK_EINVAL && below == 0xFF && end == 0x7FFFFFFF;
  close(fd);

  fd = open("/fill.bin", QK_OPEN_CREATE | QK_OPEN_WRITE);
  if (fd < 0) return 99;
  long total = 0;
  int r = 0, rounds = 0;
  while (rounds++ < 100000 && (r = write(fd, g_block, sizeof g_block)) > 0) total += r;
  /* What fits is written; then the host's "no space". */
  printf("write: %d bytes, then %d\n", (int)total, r);
  held += total == (3l << 20) - 0xFF && r == QK_EIO;
  close(fd);
  printf("%d of 2 held\n", held);
  return held;
}
