/* User mode: runs the one instruction its argument names, each of which a
 * program may not run; the run must end with a fault report naming it and
 * never print "not reached". "ports" uses an opened port first. */
#include <quoll.h>

static void mov_from_cr0(void) { __asm__ volatile("movl %%cr0, %%eax" ::: "eax"); }
static void mov_to_cr3(void) { __asm__ volatile("xorl %%eax, %%eax\n\tmovl %%eax, %%cr3" ::: "eax"); }
static void mov_to_dr0(void) { __asm__ volatile("movl $0x1000, %%eax\n\tmovl %%eax, %%dr0" ::: "eax"); }
/* Breakpoint 0 enabled: once this crashed quoll-run inside Unicorn. */
static void mov_to_dr7(void) { __asm__ volatile("movl $0x401, %%eax\n\tmovl %%eax, %%dr7" ::: "eax"); }
static void mov_from_dr6(void) { __asm__ volatile("movl %%dr6, %%eax" ::: "eax"); }
static void lgdt(void) { __asm__ volatile("subl $8, %%esp\n\tlgdt (%%esp)\n\taddl $8, %%esp" ::: "memory"); }
static void lidt(void) { __asm__ volatile("subl $8, %%esp\n\tlidt (%%esp)\n\taddl $8, %%esp" ::: "memory"); }
static void ltr(void) { __asm__ volatile("movw $0x40, %%ax\n\tltr %%ax" ::: "eax"); }
static void lldt(void) { __asm__ volatile("xorl %%eax, %%eax\n\tlldt %%ax" ::: "eax"); }
static void hlt(void) { __asm__ volatile("hlt"); }
static void cli(void) { __asm__ volatile("cli"); }
static void sti(void) { __asm__ volatile("sti"); }
static void clts(void) { __asm__ volatile("clts"); }
static void int51(void) { __asm__ volatile("int $0x51"); }
static void ports(void) {
  uint32_t v = 0;
  koutpd(0x60, 0xC0DE);
  kinpd(0x60, &v);
  printf("port 0x60 reads %X\n", v);
  kinpd(0x61, &v);
}

static const struct {
  const char* name;
  void (*run)(void);
} kCases[] = {
    {"mov_from_cr0", mov_from_cr0}, {"mov_to_cr3", mov_to_cr3}, {"mov_to_dr0", mov_to_dr0},
    {"mov_to_dr7", mov_to_dr7},     {"mov_from_dr6", mov_from_dr6}, {"lgdt", lgdt},
    {"lidt", lidt},                 {"ltr", ltr},                 {"lldt", lldt},
    {"hlt", hlt},                   {"cli", cli},                 {"sti", sti},
    {"clts", clts},                 {"int51", int51},             {"ports", ports},
};

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc != 2) return 2;
  for (unsigned i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(argv[1], kCases[i].name) != 0) continue;
    printf("%s\n", kCases[i].name);
    kCases[i].run();
    printf("not reached\n");
    return 0;
  }
  return 3;
}
