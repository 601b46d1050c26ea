/* Start-up end to end: main's arguments and environment vector as quoll-run
 * passes them, the program's own environment block, the current directory
 * in a root with a few directories, and an exit code quoll-run returns. */
#include <quoll.h>

static void show_cwd(const char* what, int r) {
  char szB[260];
  printf("%s -> %d, cwd %s\n", what, r, getcwd(szB, 259));
}

int main(int argc, char** argv, char** envp) {
  printf("argc %d\n", argc);
  for (int i = 0; i < argc; i++) printf("argv[%d] [%s]\n", i, argv[i]);
  printf("argv[argc] %s\n", argv[argc] == 0 ? "null" : "set");
  for (char** e = envp; *e != 0; e++) printf("envp [%s]\n", *e);

  /* The block starts empty whatever envp holds. */
  printf("block:\n");
  disp_env_str();
  set_env_str("A", "1");
  set_env_str("B", "2");
  set_env_str("A", "3");
  set_env_str("EMPTY", "");
  printf("block:\n");
  disp_env_str();

  show_cwd("start", 0);
  show_cwd("chdir docs", chdir("docs"));
  show_cwd("chdir notes/", chdir("notes/"));
  show_cwd("chdir ../nope", chdir("../nope"));
  show_cwd("chdir ..", chdir(".."));
  show_cwd("chdir /docs/./notes//", chdir("/docs/./notes//"));
  show_cwd("chdir /..", chdir("/.."));
  show_cwd("chdir readme.txt", chdir("bin/readme.txt"));
  show_cwd("chdir bin", chdir("bin"));

  char szP[260];
  printf("abs x/./y/../z: %s\n", get_abs_path(szP, 259, "x/./y/../z"));
  printf("abs /a//b/: %s\n", get_abs_path(szP, 259, "/a//b/"));
  printf("abs ../...: %s\n", get_abs_path(szP, 259, "../..."));
  printf("abs ..: %s\n", get_abs_path(szP, 259, ".."));
  return 30 + argc;
}
