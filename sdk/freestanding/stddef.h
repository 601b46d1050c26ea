/* stddef.h of Quoll programs: the freestanding language's common
 * definitions, made from what the compiler itself knows about the target
 * (its predefined type macros), so they always agree with the compiler. */
#ifndef QUOLL_STDDEF_H
#define QUOLL_STDDEF_H

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
#ifndef __cplusplus
typedef __WCHAR_TYPE__ wchar_t;
#endif

/* The strictest alignment any scalar type needs. */
typedef struct {
  long long __quoll_ll __attribute__((__aligned__(__alignof__(long long))));
  long double __quoll_ld __attribute__((__aligned__(__alignof__(long double))));
} max_align_t;

#undef NULL
#ifdef __cplusplus
#define NULL __null
#else
#define NULL ((void*)0)
#endif

#define offsetof(type, member) __builtin_offsetof(type, member)

#endif /* QUOLL_STDDEF_H */
