/* Strings, memory blocks and character classes. Included by <quoll.h>. */
#ifndef QUOLL_STRING_H
#define QUOLL_STRING_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_STRING_H */
