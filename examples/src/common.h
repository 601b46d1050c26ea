/* Pieces the example programs share: listing a directory, showing a text
 * file, inflating a gzip or zlib file, sorting lines, reading standard
 * input line by line. Every function prints its own one-line error, starting
 * with the command name it is given, and returns 0 on success, 1 on failure. */
#ifndef EXAMPLES_COMMON_H
#define EXAMPLES_COMMON_H

#define LINE_MAX_CHARS 259

/* Lists directory pDir (an absolute or relative name): one entry a line,
 * "<dir>" and a "/" after the name for a directory, the size in bytes for a
 * file. */
int list_dir(const char* pCmd, const char* pDir);
/* Shows the text of file pFile through a stream, line by line. */
int cat_file(const char* pCmd, const char* pFile);
/* Inflates the gzip or zlib file pFile (found by its first bytes) and shows
 * the result. */
int zcat_file(const char* pCmd, const char* pFile);
/* The same for the bytes of standard input (when quoll-run passes it on). */
int zcat_stdin(const char* pCmd);
/* Shows the lines of file pFile sorted with qsort (byte order), or, when
 * nReverse is 1, in the reverse order. A null pFile sorts standard input. */
int sort_file(const char* pCmd, const char* pFile, int nReverse);

/* Standard input as lines, when quoll-run passes it on (it is then not a
 * terminal). stdin_lines tells whether it does (1) or whether the console's
 * input is the keyboard (0); read_stdin_line reads the next line without its
 * end into pLine (nSize bytes with the NUL; a longer line is cut) and
 * returns its length, or -1 at the end of the input. */
int stdin_lines(void);
int read_stdin_line(char* pLine, int nSize);

/* Every process starts in "/"; qsh passes its current directory to the
 * programs it runs as PWD=DIR in their environment vector. enter_pwd makes
 * that directory the current one (nothing happens without PWD). */
void enter_pwd(char** envp);

/* Writes nSize bytes to the console. */
void put_bytes(const char* pB, int nSize);

#endif /* EXAMPLES_COMMON_H */
