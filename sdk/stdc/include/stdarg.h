/* stdarg.h of --std-c programs: newlib's stdio.h asks for __gnuc_va_list
 * alone (__need___va_list); a plain include gets the kit's stdarg.h. */
#ifndef __GNUC_VA_LIST
#define __GNUC_VA_LIST
typedef __builtin_va_list __gnuc_va_list;
#endif

#ifdef __need___va_list
#undef __need___va_list
#else
#include_next <stdarg.h>
#endif
