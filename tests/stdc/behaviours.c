/* C library behaviours a ported program relies on, one line per case. The
 * same source is built for the host and, with quoll-cc --std-c, for Quoll;
 * the test compares the two outputs line by line, so every line names its
 * case. Only what the C standard (or POSIX) fixes is printed: errno by its
 * name, and the message text only where newlib and glibc word it alike
 * (newlib's EBADF is "Bad file number", glibc's "Bad file descriptor").
 * Where the standard leaves a choice to the library (errno after a strtod
 * that gives a subnormal number) there is no case. */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Turns an errno value into its macro name, because two C libraries may give the same error
   different numbers. A value missing from the table prints as "other", so a case that can set a
   new error needs a row here. Otherwise two different errors would compare as equal. */
static const char* errno_name(int e) {
  static const struct { int n; const char* s; } names[] = {
    {0, "0"}, {ENOENT, "ENOENT"}, {EBADF, "EBADF"}, {EACCES, "EACCES"},
    {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"}, {ERANGE, "ERANGE"}, {EEXIST, "EEXIST"},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (names[i].n == e) return names[i].s;
  return "other";
}

static void formats(void) {
  /* Each format takes exactly one double, since the loop passes v and nothing else. The values
     0.5, 1.5 and 2.5 are exact in binary, so "%.0f" meets true ties there: rounding to even gives
     0, 2 and 2. */
  static const struct { const char* fmt; double v; } cases[] = {
    {"%f", 0.1}, {"%f", -2.5}, {"%f", 1.0 / 3.0}, {"%f", 1e10}, {"%.3f", 2.0005},
    {"%.0f", 0.5}, {"%.0f", 1.5}, {"%.0f", 2.5}, {"%.20f", 0.1}, {"%f", 1e300},
    {"%10.4f|", 3.14159265}, {"%-10.2f|", 3.14159265}, {"%+f", 7.0}, {"%08.3f", -1.5},
    {"%g", 100000.0}, {"%g", 1e6}, {"%g", 1e-5}, {"%g", 0.0001}, {"%g", 123456789.0},
    {"%g", 0.0}, {"%#g", 1.0}, {"%.3g", 1234.5}, {"%.10g", 1.0 / 7.0}, {"%G", 1e-20},
    {"%e", 0.0}, {"%e", 12345.678}, {"%.0e", 1.5e300}, {"%.2e", -9.999}, {"%E", 4.9e-324},
    {"%f", HUGE_VAL}, {"%e", -HUGE_VAL}, {"%g", 5e-324}, {"%.15g", 0.1 + 0.2},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    /* The longest result is 1e300 with "%f": 301 digits, the point and six decimals make 308
       characters. */
    char buf[512];
    int n = snprintf(buf, sizeof buf, cases[i].fmt, cases[i].v);
    printf("printf \"%s\" -> [%s] %d\n", cases[i].fmt, buf, n);
  }
  char small[8];
  const char* tail = "abcdef";
  /* The full text "123456-abcdef" has 13 characters and the buffer holds 7 plus the terminator.
     The result is therefore "123456-", while the return value is still the untruncated length 13. */
  int n = snprintf(small, sizeof small, "%d-%s", 123456, tail);
  printf("snprintf truncated -> [%s] %d\n", small, n);
  /* Each length modifier must match its argument's type, because long has different sizes in the
     two builds. -9000000000 needs more than 32 bits, and 300 as a signed char becomes 300 - 256 =
     44. */
  printf("printf ints -> [%5d|%-5d|%05d|%x|%X|%o|%#x|%lld|%zu|%hhd]\n", 42, 42, 42, 255u, 255u, 8u, 255u,
         -9000000000LL, (size_t)7, (signed char)300);
}

static void conversions(void) {
  /* The inputs cover skipped leading blanks, text left over, overflow, underflow and no number at
     all. In "1e" the exponent has no digits, so only the "1" is used and end is 1.
     2.2250738585072014e-308 is the smallest normal double, so it stays clear of the subnormal
     range. */
  static const char* cases[] = {
    "3.14159", "  -12.5e2xyz", "1e-400", "1.7976931348623159e308", "0x1.8p3", "inf",
    "-Infinity", ".5", "5.", "1e", "abc", "2.2250738585072014e-308", "123456789012345678901234567890",
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    char* end;
    /* strtod sets errno on an error but never clears it, so without this the ERANGE of one case
       would show up in the next. */
    errno = 0;
    double d = strtod(cases[i], &end);
    /* 17 significant digits tell any two doubles apart. The end offset counts the skipped blanks
       too: "  -12.5e2xyz" gives -1250 and end 9. */
    printf("strtod \"%s\" -> %.17g errno=%s end=%d\n", cases[i], d, errno_name(errno), (int)(end - cases[i]));
  }
  /* Base 0 takes the base from the prefix, so "0x1f" is 31 and "077" is 63. In base 36 "zz" is 35
     * 36 + 35 = 1295. The twenty nines overflow even a 64-bit long, so both builds reach their
     LONG_MAX. */
  static const struct { const char* s; int base; } ints[] = {
    {"0x1f", 0}, {"077", 0}, {"-42abc", 10}, {"zz", 36}, {"99999999999999999999", 10}, {"  +7", 0},
  };
  for (size_t i = 0; i < sizeof ints / sizeof ints[0]; i++) {
    char* end;
    errno = 0;
    long v = strtol(ints[i].s, &end, ints[i].base);
    /* long is 32 bits on Quoll, 64 on the host: its limits by name. */
    char num[32];
    /* Any other result has to fit in 32 bits, or the two builds would print different things for
       the same input. */
    if (v == LONG_MAX || v == LONG_MIN)
      snprintf(num, sizeof num, "%s", v == LONG_MAX ? "LONG_MAX" : "LONG_MIN");
    else
      snprintf(num, sizeof num, "%ld", v);
    printf("strtol \"%s\" base %d -> %s errno=%s end=%d\n", ints[i].s, ints[i].base, num, errno_name(errno),
           (int)(end - ints[i].s));
  }
  printf("atoi \"  -17x\" -> %d, atof \"2.5e1\" -> %g\n", atoi("  -17x"), atof("2.5e1"));
}

/* Compares without subtracting: x - y would overflow for pairs such as INT_MIN and 5, and the
   array sorted below holds both ends of the int range. */
static int by_int(const void* a, const void* b) {
  int x = *(const int*)a, y = *(const int*)b;
  return (x > y) - (x < y);
}
/* qsort hands over pointers to the array's elements, which are themselves char pointers, hence the
   extra level. strcmp orders by byte value, so "Zebra" comes before "apple". */
static int by_string(const void* a, const void* b) {
  return strcmp(*(const char* const*)a, *(const char* const*)b);
}

static void sorting(void) {
  int nums[] = {42, -7, 1000000, 0, 3, -2147483647 - 1, 99, 5, 2147483647, 17, -1, 8};
  size_t n = sizeof nums / sizeof nums[0];
  qsort(nums, n, sizeof nums[0], by_int);
  printf("qsort ints ->");
  for (size_t i = 0; i < n; i++) printf(" %d", nums[i]);
  printf("\n");
  const char* words[] = {"pear", "apple", "Zebra", "banana", "apple pie", "", "cherry", "Apple"};
  size_t w = sizeof words / sizeof words[0];
  qsort(words, w, sizeof words[0], by_string);
  printf("qsort strings ->");
  for (size_t i = 0; i < w; i++) printf(" [%s]", words[i]);
  printf("\n");
  int one[] = {5};
  qsort(one, 1, sizeof one[0], by_int);
  /* A count of 0 is allowed and leaves the array alone, so the 5 is still there to print. */
  qsort(one, 0, sizeof one[0], by_int);
  printf("qsort one -> %d\n", one[0]);
  int key = 99;
  /* bsearch needs the array already sorted by the same comparison, so this must follow the qsort
     of nums. The key 99 is then at index 9. */
  int* found = bsearch(&key, nums, n, sizeof nums[0], by_int);
  printf("bsearch 99 -> index %d\n", found ? (int)(found - nums) : -1);
}

static void times(void) {
  /* The program never calls setlocale, so the names and the forms of %c, %x and %X are those of
     the "C" locale. */
  static const char* formats[] = {
    "%Y-%m-%d %H:%M:%S", "%a %A %b %B", "%j %U %W %w %u", "%y %C %e %D %T", "%I %p %M %R",
    "%c", "%x %X", "%G-W%V-%u %g", "%%", "%n%t|",
  };
  /* The epoch, a time in November 2023, the leap day 2000-02-29, and the last second that a signed
     32-bit count can hold, 2038-01-19 03:14:07. */
  static const time_t stamps[] = {0, 1700000000, 951782400, 2147483647};
  for (size_t s = 0; s < sizeof stamps / sizeof stamps[0]; s++) {
    struct tm tm;
    time_t t = stamps[s];
    /* UTC rather than local time, so the host's time zone cannot change the output. */
    gmtime_r(&t, &tm);
    for (size_t i = 0; i < sizeof formats / sizeof formats[0]; i++) {
      char buf[128];
      size_t n = strftime(buf, sizeof buf, formats[i], &tm);
      printf("strftime %ld \"%s\" -> [%s] %u\n", (long)t, formats[i], buf, (unsigned)n);
    }
  }
}

static void errors(void) {
  errno = 0;
  FILE* f = fopen("no-such-file.txt", "r");
  printf("fopen missing -> %s errno=%s \"%s\"\n", f ? "opened" : "NULL", errno_name(errno), strerror(errno));
  errno = 0;
  int fd = open("no-such-dir/file.txt", O_RDONLY);
  printf("open missing dir -> %d errno=%s \"%s\"\n", fd, errno_name(errno), strerror(errno));

  /* A file opened for reading only refuses writes. */
  f = fopen("readonly.txt", "w");
  /* This text has to be on disk before the refused writes, since the end of this function reads it
     back to show that neither "x" nor "lost" got in. */
  fputs("kept\n", f);
  fclose(f);
  fd = open("readonly.txt", O_RDONLY);
  errno = 0;
  /* The refusal comes from the descriptor's access mode, not from the file's permissions, so it
     does not depend on the user running the program. */
  ssize_t n = write(fd, "x", 1);
  printf("write read-only descriptor -> %d errno=%s\n", (int)n, errno_name(errno));
  close(fd);
  f = fopen("readonly.txt", "r");
  errno = 0;
  int r = fputs("lost", f);
  /* Saved at once, before another library call can change it. */
  int e = errno;
  printf("fputs read-only stream -> %s ferror=%d errno=%s\n", r == EOF ? "EOF" : "written", ferror(f) != 0,
         errno_name(e));
  fclose(f);
  f = fopen("readonly.txt", "r");
  char line[32] = "";
  fgets(line, sizeof line, f);
  fclose(f);
  printf("readonly.txt still holds -> [%.*s]\n", (int)strcspn(line, "\n"), line);
}

/* Prints a file on one line, with each newline shown as '|'. It reads at most 63 bytes, which
   leaves room for the terminator, and a file that cannot be opened looks the same as an empty one. */
static void show_file(const char* pCase, const char* pName) {
  char buf[64] = "";
  FILE* f = fopen(pName, "r");
  size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
  if (f) fclose(f);
  buf[n] = 0;
  for (char* p = buf; *p; p++)
    if (*p == '\n') *p = '|';
  printf("%s -> [%s]\n", pCase, buf);
}

/* fopen's modes and open's flags, made of the kernel's few open modes. */
static void file_modes(void) {
  /* Mode "w" creates or empties the file, so leftovers of an earlier run do not matter. */
  FILE* f = fopen("modes.txt", "w");
  fputs("first\n", f);
  fclose(f);
  f = fopen("modes.txt", "a");
  fputs("appended\n", f);
  fclose(f);
  show_file("fopen a", "modes.txt");
  /* "r+" keeps the old content: "FIRST" replaces the first five bytes and the rest stays. The size
     is still 6 + 9 = 15 bytes, which ftell reports at the end. */
  f = fopen("modes.txt", "r+");
  fputs("FIRST", f);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  show_file("fopen r+", "modes.txt");
  printf("ftell at end -> %ld\n", size);
  f = fopen("modes.txt", "a+");
  fputs("more\n", f);
  /* A stream open for both needs a repositioning call between writing and reading. The write went
     to the end whatever the position, so the first line read is still "FIRST". */
  rewind(f);
  char line[32] = "";
  fgets(line, sizeof line, f);
  fclose(f);
  printf("fopen a+ reads from the start -> [%.*s]\n", (int)strcspn(line, "\n"), line);
  f = fopen("modes.txt", "w");
  fclose(f);
  show_file("fopen w empties", "modes.txt");

  errno = 0;
  int fd = open("modes.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  printf("open O_EXCL existing -> %d errno=%s\n", fd, errno_name(errno));
  /* This needs the name to be free. The rename further down takes fresh.txt away again, so a
     completed run can be repeated in the same directory. */
  fd = open("fresh.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  printf("open O_EXCL fresh -> %s\n", fd >= 0 ? "opened" : "failed");
  write(fd, "0123456789", 10);
  long here = (long)lseek(fd, 0, SEEK_CUR);
  long there = (long)lseek(fd, 4, SEEK_SET);
  printf("lseek SEEK_CUR -> %ld, SEEK_SET 4 -> %ld\n", here, there);
  /* Overwrites bytes 4 and 5 only, giving "0123xy6789", so stat below still sees 10 bytes. */
  write(fd, "xy", 2);
  close(fd);
  show_file("write after lseek", "fresh.txt");
  struct stat st;
  int r = stat("fresh.txt", &st);
  printf("stat file -> %d size %ld regular %d\n", r, (long)st.st_size, S_ISREG(st.st_mode) != 0);
  errno = 0;
  r = stat("nothing", &st);
  printf("stat missing -> %d errno=%s\n", r, errno_name(errno));
  r = stat(".", &st);
  printf("stat directory -> %d directory %d\n", r, S_ISDIR(st.st_mode) != 0);
  r = rename("fresh.txt", "renamed.txt");
  printf("rename -> %d\n", r);
  show_file("renamed", "renamed.txt");
  f = fopen("renamed.txt", "r");
  printf("isatty of a file -> %d\n", isatty(fileno(f)));
  fclose(f);
}

static void strings(void) {
  char buf[32] = "abcdefghij";
  /* Source bytes 0 to 4 and target bytes 2 to 6 overlap, which memcpy would not allow. The result
     is "ababcdehij". */
  memmove(buf + 2, buf, 5);
  printf("memmove overlap -> %s\n", buf);
  printf("strstr -> %s, strchr -> %s, strrchr -> %s\n", strstr("haystack", "st"), strchr("a.b.c", '.'),
         strrchr("a.b.c", '.'));
  /* The standard fixes only the sign of an unequal comparison, so those results are reduced to 0
     or 1. The first call compares three equal characters and gives exactly 0. */
  printf("strncmp -> %d %d, strcmp sign -> %d\n", strncmp("abcd", "abcf", 3), strncmp("abcd", "abcf", 4) < 0,
         strcmp("b", "a") > 0);
  /* The is... functions may return any nonzero value for true, and !! makes it 1. */
  printf("isalpha/isdigit/isspace/toupper -> %d %d %d %c\n", !!isalpha('q'), !!isdigit('7'),
         !!isspace('\t'), toupper('m'));
  printf("strtok ->");
  /* An array and not a pointer to a literal, because strtok writes terminators into it. A run of
     separators counts as one, so ",," gives no empty token. */
  char text[] = " one, two,,three ";
  for (char* t = strtok(text, " ,"); t; t = strtok(NULL, " ,")) printf(" [%s]", t);
  printf("\n");
}

int main(void) {
  formats();
  conversions();
  sorting();
  times();
  errors();
  file_modes();
  strings();
  return 0;
}
