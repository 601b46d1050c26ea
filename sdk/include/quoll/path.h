/* The current directory and path resolution. Included by <quoll.h>.
 *
 * A process starts in "/". The file calls pass names to the kernel as they
 * are; get_abs_path resolves a name against the current directory. Paths
 * hold at most 259 characters, path entries at most 127. */
#ifndef QUOLL_PATH_H
#define QUOLL_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the current directory to pB, which takes nSize characters besides
 * the NUL. pB, or NULL for a null or too small buffer. */
char* getcwd(char* pB, int nSize);
/* The absolute form of pPath in pRPath (at most nSize characters and the
 * NUL): joined to the current directory when relative, with "." entries,
 * repeated "/" and a trailing "/" removed and each ".." cancelled against
 * the entry before it ("/.." is "/"). The empty string when the result does
 * not fit. Returns pRPath. */
char* get_abs_path(char* pRPath, int nSize, const char* pPath);
/* Makes pTarget, resolved with get_abs_path, the current directory when the
 * kernel opens it as a directory. 0, or -1 with the current directory
 * unchanged. */
int chdir(const char* pTarget);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_PATH_H */
