/* Formatted output. Included by <quoll.h>. */
#ifndef QUOLL_FORMAT_H
#define QUOLL_FORMAT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Formats like C printf (see the directive rules in docs) and shows the
 * text on the program's console. */
int printf(const char* pFormat, ...);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_FORMAT_H */
