/* Reads one line with the line editor and shows what came back: the line
 * starts with the text given as the first argument, if any. */
#include <quoll.h>

int main(int argc, char** argv, char** envp) {
  char szLine[41];
  (void)envp;
  szLine[0] = 0;
  if (argc > 1) strncpy(szLine, argv[1], 40), szLine[40] = 0;
  printf("line: ");
  input_str(szLine, 40);
  printf("\ngot [%s]\n", szLine);
  return strlen(szLine);
}
