/* newlib's configuration for Quoll: what newlib's own configure would write
 * for this target. Programs built with quoll-cc --std-c and the library
 * itself see this file in place of the placeholder in newlib's headers. */
#ifndef __NEWLIB_H__
#define __NEWLIB_H__ 1

#include <_newlib_version.h>

/* printf and scanf with C99's formats (%hhd, %zu, %a ...) and long long. */
#define _WANT_IO_C99_FORMATS 1
#define _WANT_IO_LONG_LONG 1
#define _WANT_IO_POS_ARGS 1

/* Only the "C" locale: one byte per character. */
#define _MB_LEN_MAX 1

/* long double is the x87's 80-bit type, not double. */
#define _HAVE_LONG_DOUBLE 1

#define _FVWRITE_IN_STREAMIO 1
#define _FSEEK_OPTIMIZATION 1
#define _UNBUF_STREAM_OPT 1

#endif /* __NEWLIB_H__ */
