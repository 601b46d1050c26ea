/* hello: greets, shows its arguments and environment, and ends with the
 * number of its arguments as its exit code. */
#include <quoll.h>

int main(int argc, char** argv, char** envp) {
  printf("Hello from Quoll!\n");
  for (int i = 1; i < argc; i++) printf("argument %d: %s\n", i, argv[i]);
  for (char** e = envp; *e != 0; e++) printf("environment: %s\n", *e);
  return argc - 1;
}
