/* stdarg.h of Quoll programs: variable argument lists, the compiler's own. */
#ifndef QUOLL_STDARG_H
#define QUOLL_STDARG_H

typedef __builtin_va_list va_list;
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_arg(ap, type) __builtin_va_arg(ap, type)
#define va_end(ap) __builtin_va_end(ap)
#define va_copy(dest, src) __builtin_va_copy(dest, src)

#endif /* QUOLL_STDARG_H */
