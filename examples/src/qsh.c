/* qsh, the Quoll shell: reads command lines with the line editor, or line by
 * line from standard input when quoll-run passes that on, and runs them.
 * Relative names resolve against the current directory. Every error is one
 * line; the shell goes on after it.
 *
 * Ctrl-C on a terminal drops the line being edited and shows a fresh
 * prompt; while a program that run started is going, it reaches that
 * program instead. Signals are delivered in a thread that waits in pause,
 * so on a terminal the commands are read and run by a thread of their own,
 * the reader, while the first thread waits in pause; a Ctrl-C that comes
 * while the reader edits a line ends the reader and starts a new one. */
#include <quoll.h>

#include "calc.h"
#include "common.h"

#define MAX_ARGS 32
#define MAX_ENV 64

static char g_szLine[LINE_MAX_CHARS + 1];
static char g_szWords[LINE_MAX_CHARS + 1];
static char* g_Argv[MAX_ARGS + 1];

/* The environment handed to programs that run starts: the shell's own
 * environment vector with what set has changed, in the order of setting
 * (the environment block keeps the same order), and PWD, the current
 * directory, which the example programs start in. */
static char g_Env[MAX_ENV][LINE_MAX_CHARS + 1];
static char* g_EnvP[MAX_ENV + 1];
static int g_nEnv = 0;

static const char kHelp[] =
    "commands:\n"
    "  ls [DIR]            list a directory (sizes in bytes, <dir> for directories)\n"
    "  cd [DIR]            change the current directory (no DIR: /)\n"
    "  pwd                 show the current directory\n"
    "  cat FILE...         show text files\n"
    "  zcat FILE...        show gzip or zlib compressed files\n"
    "  sort [-r] FILE      show the lines of a file in sorted order\n"
    "  echo [WORD...]      show the words\n"
    "  set NAME [VALUE]    set an environment string\n"
    "  env                 show the environment strings\n"
    "  run PROG [ARG...]   run a program (from the current directory or /bin)\n"
    "                      and show its exit code\n"
    "  calc EXPR           work out an expression: + - * / % ^ ( ), pi, e,\n"
    "                      sqrt sin cos tan log2 ln exp floor ceil abs\n"
    "  help                show this text\n"
    "  exit [CODE]         leave the shell\n"
    "Words with spaces go in double quotes; a line starting with # is a comment.\n";

/* Splits g_szLine into g_Argv; the number of words, or -1 after an error. */
static int split_words(void) {
  int nArgs = 0;
  char* pIn = g_szLine;
  char* pOut = g_szWords;
  for (;;) {
    while (*pIn == ' ' || *pIn == '\t') pIn++;
    if (*pIn == 0) break;
    if (nArgs == MAX_ARGS) {
      printf("qsh: more than %d words\n", MAX_ARGS);
      return -1;
    }
    g_Argv[nArgs++] = pOut;
    while (*pIn != 0 && *pIn != ' ' && *pIn != '\t') {
      if (*pIn == '"') {
        pIn++;
        while (*pIn != 0 && *pIn != '"') *pOut++ = *pIn++;
        if (*pIn == 0) {
          printf("qsh: a quote is not closed\n");
          return -1;
        }
        pIn++;
      } else {
        *pOut++ = *pIn++;
      }
    }
    *pOut++ = 0;
  }
  g_Argv[nArgs] = 0;
  return nArgs;
}

/* The words from nFrom on, joined with single spaces, in pOut (260 bytes). */
static char* join_words(char* pOut, int nArgs, int nFrom) {
  pOut[0] = 0;
  int n = 0;
  for (int i = nFrom; i < nArgs; i++) {
    int nLen = strlen(g_Argv[i]);
    if (n + nLen + 1 > LINE_MAX_CHARS) break;
    if (i > nFrom) pOut[n++] = ' ';
    memcpy(pOut + n, g_Argv[i], nLen);
    n += nLen;
    pOut[n] = 0;
  }
  return pOut;
}

/* A decimal number with an optional sign; 1 when pS is one. */
static int parse_int(const char* pS, int* pValue) {
  int nSign = 1, v = 0, nDigits = 0;
  if (*pS == '-' || *pS == '+') nSign = *pS++ == '-' ? -1 : 1;
  while (isdigit(*pS) && nDigits < 10) {
    v = v * 10 + (*pS++ - '0');
    nDigits++;
  }
  if (nDigits == 0 || *pS != 0) return 0;
  *pValue = nSign * v;
  return 1;
}

/* ---------------------------------------------------------------- env */

static void env_put(const char* pName, const char* pValue) {
  int nName = strlen(pName);
  for (int i = 0; i < g_nEnv; i++) {
    if (memcmp(g_Env[i], pName, nName) == 0 && g_Env[i][nName] == '=') {
      for (int k = i; k + 1 < g_nEnv; k++) strcpy(g_Env[k], g_Env[k + 1]);
      g_nEnv--;
      break;
    }
  }
  if (g_nEnv == MAX_ENV) return;
  sprintf(g_Env[g_nEnv], "%s=%s", pName, pValue);
  g_nEnv++;
  for (int i = 0; i < g_nEnv; i++) g_EnvP[i] = g_Env[i];
  g_EnvP[g_nEnv] = 0;
}

/* Sets NAME to VALUE in the block and for programs that run; 0 or 1. */
static int set_var(const char* pName, const char* pValue) {
  const char* p = pName;
  while (*p != 0 && *p != '=') p++;
  if (*pName == 0 || *p == '=') {
    printf("set: a name may not be empty or hold '=': %s\n", pName);
    return 1;
  }
  if (strlen(pName) + strlen(pValue) + 1 > LINE_MAX_CHARS) {
    printf("set: %s and its value are longer than %d characters\n", pName, LINE_MAX_CHARS);
    return 1;
  }
  if (set_env_str(pName, pValue) != 0) {
    printf("set: the environment is full, %s is not set\n", pName);
    return 1;
  }
  env_put(pName, pValue);
  return 0;
}

static void import_env(char** envp) {
  for (char** e = envp; e != 0 && *e != 0; e++) {
    char szName[LINE_MAX_CHARS + 1];
    const char* pEq = *e;
    while (*pEq != 0 && *pEq != '=') pEq++;
    int n = (int)(pEq - *e);
    if (*pEq != '=' || n == 0 || n > LINE_MAX_CHARS) continue;
    memcpy(szName, *e, n);
    szName[n] = 0;
    set_var(szName, pEq + 1);
  }
}

/* ---------------------------------------------------------------- run */

static int exists(const char* pPath) {
  int nFd = open(pPath, 0);
  if (nFd < 0) return 0;
  close(nFd);
  return 1;
}

/* Finds the program: the name itself (against the current directory), then
 * /bin/NAME for a name without '/', each also with ".exe" added. */
static int find_program(const char* pName, char* pPath) {
  char szTry[LINE_MAX_CHARS + 1];
  const char* p = pName;
  int nSlash = 0;
  for (; *p; p++)
    if (*p == '/') nSlash = 1;
  for (int nPlace = 0; nPlace < (nSlash ? 1 : 2); nPlace++) {
    for (int nExe = 0; nExe < 2; nExe++) {
      if (strlen(pName) + 9 > LINE_MAX_CHARS) return 0;
      sprintf(szTry, "%s%s%s", nPlace ? "/bin/" : "", pName, nExe ? ".exe" : "");
      get_abs_path(pPath, LINE_MAX_CHARS, szTry);
      if (pPath[0] != 0 && exists(pPath)) return 1;
    }
  }
  return 0;
}

static int run_program(int nArgs) {
  char szPath[LINE_MAX_CHARS + 1];
  if (nArgs < 2) {
    printf("run: which program? run PROGRAM [ARG...]\n");
    return 1;
  }
  if (!find_program(g_Argv[1], szPath)) {
    printf("run: no program %s here or in /bin\n", g_Argv[1]);
    return 1;
  }
  int nPid = execve(szPath, g_Argv + 1, g_EnvP);
  if (nPid <= 0) {
    printf("run: %s cannot be started (error %d)\n", szPath, nPid);
    return 1;
  }
  /* Ctrl-C goes to the program while it runs, then to the shell again. */
  set_fg_proc(nPid);
  int nCode = 0;
  int nWaited = waitpid(nPid, &nCode);
  set_fg_proc(get_cur_process_id());
  if (nWaited != nPid) {
    printf("run: lost process %d of %s\n", nPid, g_Argv[1]);
    return 1;
  }
  printf("[%s: exit code %d]\n", g_Argv[1], nCode);
  return nCode == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------- commands */

/* Runs one command line; 1 when the shell is to end (code at pExit). */
static int run_line(int* pExit) {
  char szT[LINE_MAX_CHARS + 1];
  if (g_szLine[0] == '#') return 0;
  int nArgs = split_words();
  if (nArgs <= 0) return 0;
  const char* pCmd = g_Argv[0];
  if (strcmp(pCmd, "exit") == 0) {
    int nCode = 0;
    if (nArgs > 1 && !parse_int(g_Argv[1], &nCode)) {
      printf("exit: not a number: %s\n", g_Argv[1]);
      return 0;
    }
    *pExit = nCode;
    return 1;
  } else if (strcmp(pCmd, "help") == 0) {
    printf("%s", kHelp);
  } else if (strcmp(pCmd, "pwd") == 0) {
    printf("%s\n", getcwd(szT, LINE_MAX_CHARS));
  } else if (strcmp(pCmd, "cd") == 0) {
    const char* pDir = nArgs > 1 ? g_Argv[1] : "/";
    if (chdir(pDir) == 0) {
      set_var("PWD", getcwd(szT, LINE_MAX_CHARS));
    } else {
      get_abs_path(szT, LINE_MAX_CHARS, pDir);
      if (szT[0] && exists(szT))
        printf("cd: not a directory: %s\n", pDir);
      else
        printf("cd: no such directory: %s\n", pDir);
    }
  } else if (strcmp(pCmd, "ls") == 0) {
    if (nArgs > 2) printf("ls: one directory at a time\n");
    else list_dir("ls", nArgs > 1 ? g_Argv[1] : ".");
  } else if (strcmp(pCmd, "cat") == 0 || strcmp(pCmd, "zcat") == 0) {
    if (nArgs < 2) printf("%s: which file? %s FILE...\n", pCmd, pCmd);
    for (int i = 1; i < nArgs; i++)
      pCmd[0] == 'c' ? cat_file(pCmd, g_Argv[i]) : zcat_file(pCmd, g_Argv[i]);
  } else if (strcmp(pCmd, "sort") == 0) {
    int nReverse = nArgs > 1 && strcmp(g_Argv[1], "-r") == 0;
    if (nArgs != 2 + nReverse) printf("sort: one file: sort [-r] FILE\n");
    else sort_file("sort", g_Argv[1 + nReverse], nReverse);
  } else if (strcmp(pCmd, "echo") == 0) {
    printf("%s\n", join_words(szT, nArgs, 1));
  } else if (strcmp(pCmd, "set") == 0) {
    if (nArgs < 2) printf("set: which name? set NAME [VALUE]\n");
    else set_var(g_Argv[1], join_words(szT, nArgs, 2));
  } else if (strcmp(pCmd, "env") == 0) {
    disp_env_str();
  } else if (strcmp(pCmd, "run") == 0) {
    run_program(nArgs);
  } else if (strcmp(pCmd, "calc") == 0) {
    double v = 0;
    char szError[128], szValue[48];
    if (calc_eval(join_words(szT, nArgs, 1), &v, szError) != 0) {
      printf("calc: %s\n", szError);
    } else {
      calc_format(v, szValue);
      printf("%s\n", szValue);
    }
  } else {
    printf("qsh: unknown command %s (help lists them)\n", pCmd);
  }
  return 0;
}

static const char kBanner[] = "qsh, the Quoll shell. Type help for the commands, exit to leave.\n";

/* ---------------------------------------------------------------- terminal */

#define READER_STACK (1u << 20)

static volatile int g_nInterrupted;
static volatile int g_nEditing;  /* the reader is in input_str */
static int g_nEditX, g_nEditY;   /* where its line starts on the screen */
/* Held while the reader shows its prompt and starts editing, while it
 * leaves the editor, and while the first thread ends the reader: a line
 * just entered is never cut off in its command, and a Ctrl-C after the
 * prompt shows is never lost. */
static uint32_t g_dwEditLock;

static void on_interrupt(uint32_t dwParam) {
  (void)dwParam;
  g_nInterrupted = 1;
}

/* The reader: prompts, edits and runs command lines until exit. */
static int read_commands(uint32_t dwParam) {
  (void)dwParam;
  char szCwd[LINE_MAX_CHARS + 1];
  for (;;) {
    /* The prompt and the start of editing are one step for the first
     * thread: a Ctrl-C that comes once the prompt shows drops this line,
     * however soon after it. */
    sem_wait(g_dwEditLock);
    printf("%s> ", getcwd(szCwd, LINE_MAX_CHARS));
    g_szLine[0] = 0;
    get_xy(&g_nEditX, &g_nEditY);
    g_nEditing = 1;
    sem_post(g_dwEditLock, 1);
    input_str(g_szLine, LINE_MAX_CHARS);
    sem_wait(g_dwEditLock);
    g_nEditing = 0;
    sem_post(g_dwEditLock, 1);
    printf("\n");
    int nExit = 0;
    if (run_line(&nExit)) exit(nExit);
  }
  return 0;
}

static int start_reader(void) {
  return create_thread((uint32_t)(uintptr_t)read_commands, 0, 3, READER_STACK);
}

/* The line being edited is dropped: "^C" after its text (when that fits on
 * the row), and the next prompt on a new row. */
static void drop_line(void) {
  int nEnd = g_nEditX + strlen(g_szLine);
  if (nEnd > 79) nEnd = 79;
  set_xy(nEnd, g_nEditY);
  printf(nEnd <= 77 ? "^C\n" : "\n");
}

/* The first thread on a terminal: waits for Ctrl-C while the reader works.
 * Without a lock or a reader thread it reads the commands itself, and
 * Ctrl-C drops no line. */
static int serve_terminal(void) {
  int nLock = sem_create("", 1, 1);
  if (nLock < 0 || set_signal_handler(SIG_INT, on_interrupt, 0) != 0) return read_commands(0);
  g_dwEditLock = (uint32_t)nLock;
  int nReader = start_reader();
  if (nReader <= 0) return read_commands(0);
  for (;;) {
    pause();
    if (!g_nInterrupted) continue;
    g_nInterrupted = 0;
    sem_wait(g_dwEditLock);
    if (g_nEditing) {
      remove_thread(nReader);
      g_nEditing = 0;
      drop_line();
      nReader = start_reader();
    }
    sem_post(g_dwEditLock, 1);
  }
}

int main(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  char szCwd[LINE_MAX_CHARS + 1];
  import_env(envp);
  set_var("PWD", getcwd(szCwd, LINE_MAX_CHARS));
  printf("%s", kBanner);
  if (!stdin_lines()) return serve_terminal();
  for (;;) {
    printf("%s> ", getcwd(szCwd, LINE_MAX_CHARS));
    if (read_stdin_line(g_szLine, sizeof g_szLine) < 0) {
      printf("\n");
      return 0;
    }
    printf("%s\n", g_szLine);
    int nExit = 0;
    if (run_line(&nExit)) return nExit;
  }
}
