/* I/O ports opened with quoll-run --ports: a latch reads back what was
 * written; the first port that was not opened ends the program. */
#include <quoll.h>

int main(int argc, char** argv, char** envp) {
  (void)argc; (void)argv; (void)envp;
  uint32_t v = 0;
  koutpd(0x60, 0x12345678);
  kinpd(0x60, &v);
  printf("port 0x60 reads %X\n", v);
  koutpw(0xE9, 'Q');
  printf("now port 0x61\n");
  kinpd(0x61, &v);
  printf("not reached\n");
  return 0;
}
