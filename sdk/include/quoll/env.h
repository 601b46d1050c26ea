/* The environment block. Included by <quoll.h>.
 *
 * Every process starts with an empty block of name=value strings (at most
 * 259 characters each, 1024 bytes in all). It is not filled from main's
 * environment vector. */
#ifndef QUOLL_ENV_H
#define QUOLL_ENV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets pName to pStr; a name set again moves to the end of the block. An
 * empty value keeps "name=". 0, or -1 when the string or the block would not
 * fit (the block is then unchanged). */
int set_env_str(const char* pName, const char* pStr);
/* Prints every string of the block, one a line, in the order of setting. */
void disp_env_str(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_ENV_H */
