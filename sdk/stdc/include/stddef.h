/* stddef.h of --std-c programs. newlib's headers ask for single types
 * (__need_size_t, __need_wint_t, ...) the way compilers' own stddef.h
 * allows; a plain include gets everything, the rest from the kit's
 * freestanding stddef.h. */
#if defined(__need_size_t) || defined(__need_wchar_t) || defined(__need_wint_t) || \
    defined(__need_NULL) || defined(__need_ptrdiff_t)
#define __quoll_stddef_part 1
#endif

#if (defined(__need_size_t) || !defined(__quoll_stddef_part)) && !defined(__quoll_have_size_t)
#define __quoll_have_size_t
typedef __SIZE_TYPE__ size_t;
#endif
#if (defined(__need_ptrdiff_t) || !defined(__quoll_stddef_part)) && !defined(__quoll_have_ptrdiff_t)
#define __quoll_have_ptrdiff_t
typedef __PTRDIFF_TYPE__ ptrdiff_t;
#endif
#if (defined(__need_wchar_t) || !defined(__quoll_stddef_part)) && !defined(__quoll_have_wchar_t) && \
    !defined(__cplusplus)
#define __quoll_have_wchar_t
typedef __WCHAR_TYPE__ wchar_t;
#endif
#if (defined(__need_wint_t) || !defined(__quoll_stddef_part)) && !defined(__quoll_have_wint_t)
#define __quoll_have_wint_t
typedef __WINT_TYPE__ wint_t;
#endif
#if defined(__need_NULL) || !defined(__quoll_stddef_part)
#undef NULL
#ifdef __cplusplus
#define NULL __null
#else
#define NULL ((void*)0)
#endif
#endif

#ifndef __quoll_stddef_part
#include_next <stddef.h>
#endif

#undef __need_size_t
#undef __need_ptrdiff_t
#undef __need_wchar_t
#undef __need_wint_t
#undef __need_NULL
#undef __quoll_stddef_part
