/* stddef.h of Quoll programs: the freestanding language's common
 * definitions, made from what the compiler itself knows about the target
 * (its predefined type macros), so they always agree with the compiler.
 *
 * The one definition of each of them in the kit: --std-c programs get this
 * header too, beneath newlib's. A header that wants single types (as
 * newlib's do) asks for them as with a compiler's own stddef.h,
 * by defining __need_size_t, __need_ptrdiff_t, __need_wchar_t,
 * __need_wint_t or __need_NULL before including this one: then only those
 * are defined. wint_t is only ever given that way (newlib's <wchar.h> and
 * <wctype.h> ask for it). */
#if !defined(__need_size_t) && !defined(__need_ptrdiff_t) && !defined(__need_wchar_t) && \
    !defined(__need_wint_t) && !defined(__need_NULL)
#define __quoll_stddef_all
#endif

#if (defined(__quoll_stddef_all) || defined(__need_size_t)) && !defined(__quoll_have_size_t)
#define __quoll_have_size_t
typedef __SIZE_TYPE__ size_t;
#endif

#if (defined(__quoll_stddef_all) || defined(__need_ptrdiff_t)) && !defined(__quoll_have_ptrdiff_t)
#define __quoll_have_ptrdiff_t
typedef __PTRDIFF_TYPE__ ptrdiff_t;
#endif

/* In C++ wchar_t is a keyword. */
#if (defined(__quoll_stddef_all) || defined(__need_wchar_t)) && !defined(__quoll_have_wchar_t) && \
    !defined(__cplusplus)
#define __quoll_have_wchar_t
typedef __WCHAR_TYPE__ wchar_t;
#endif

#if defined(__need_wint_t) && !defined(__quoll_have_wint_t)
#define __quoll_have_wint_t
typedef __WINT_TYPE__ wint_t;
#endif

#if defined(__quoll_stddef_all) || defined(__need_NULL)
#undef NULL
#ifdef __cplusplus
#define NULL __null
#else
#define NULL ((void*)0)
#endif
#endif

#if defined(__quoll_stddef_all) && !defined(__quoll_have_max_align_t)
#define __quoll_have_max_align_t
/* The strictest alignment any scalar type needs. */
typedef struct {
  long long __quoll_ll __attribute__((__aligned__(__alignof__(long long))));
  long double __quoll_ld __attribute__((__aligned__(__alignof__(long double))));
} max_align_t;

#define offsetof(type, member) __builtin_offsetof(type, member)
#endif

#undef __need_size_t
#undef __need_ptrdiff_t
#undef __need_wchar_t
#undef __need_wint_t
#undef __need_NULL
#undef __quoll_stddef_all
