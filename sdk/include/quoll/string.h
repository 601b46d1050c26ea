/* Strings, memory blocks and character classes. Included by <quoll.h>.
 *
 * Characters are signed: a byte of 0x80 or more is negative, sorts before
 * every ASCII character in strcmp and is in no class. Only ASCII letters
 * fold. Comparisons return exactly -1, 0 or 1; predicates 1 or 0. Sizes and
 * counts of zero or less mean no work. */
#ifndef QUOLL_STRING_H
#define QUOLL_STRING_H

#ifdef __cplusplus
extern "C" {
#endif

int strlen(const char* pS);
/* strcpy and strncpy copy nothing when either pointer is null. strncpy
 * copies at most nCount bytes, stops after the NUL and never pads, so a
 * source of nCount or more characters leaves pS without a NUL. */
char* strcpy(char* pS, const char* pT);
char* strncpy(char* pS, const char* pT, int nCount);
char* strcat(char* pS, const char* pT);
/* strcmp compares characters as signed values; strcmpi folds both strings
 * to lower case first (so "_" sorts before "A") and leaves them unchanged. */
int strcmp(const char* pA, const char* pB);
int strcmpi(const char* pA, const char* pB);

/* memcpy copies upwards one byte at a time (a move to a lower, overlapping
 * address is correct). memcmp compares bytes as unsigned values. */
void* memcpy(void* pD, const void* pS, long lSize);
int memcmp(const void* pD, const void* pS, long lSize);
void* memset(void* pD, int byTe, long lSize);

/* In place, on the whole string. */
void uppercase(char* pS);
void lowercase(char* pS);

/* isdigit: 0 to 9; isspace: tab, line feed, vertical tab, form feed,
 * carriage return and space. kisdigit tests the character pS points at. */
int isdigit(int c);
int isspace(int c);
int kisdigit(const char* pS);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_STRING_H */
