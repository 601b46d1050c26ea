/* Compiled by quoll-cc in C and as C++ (clean_target.cmake): the
 * freestanding headers and the kit's are there and agree with the target,
 * and the predefined macros say Quoll, not Windows or mingw. */
#include <float.h>
#include <iso646.h>
#include <limits.h>
#include <stdalign.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdnoreturn.h>
#endif
#include <quoll.h>
#include <zlib.h>
#ifdef __cplusplus
#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#endif

#if !defined(__QUOLL__) || __QUOLL__ != 1
#error "__QUOLL__ is not 1"
#endif
#if __QUOLL_VERSION__ != QUOLL_WANT_VERSION
#error "__QUOLL_VERSION__ is not the kit's version"
#endif
#if defined(_WIN32) || defined(WIN32) || defined(__WIN32) || defined(__WIN32__) || defined(__MINGW32__) || \
    defined(__MSVCRT__) || defined(__WINNT__) || defined(_X86_)
#error "a Windows or mingw macro is predefined"
#endif

#ifdef __cplusplus
#define ASSERT(e) static_assert(e, #e)
#else
/* C11 spells the keyword differently. The macro takes one parameter, so a condition containing a
   comma needs it inside parentheses, as in offsetof below. */
#define ASSERT(e) _Static_assert(e, #e)
#endif

ASSERT(sizeof(size_t) == 4 && sizeof(ptrdiff_t) == 4 && sizeof(uintptr_t) == 4);
ASSERT(sizeof(int64_t) == 8 && INT64_MAX == 0x7fffffffffffffffLL && UINT32_MAX == 0xffffffffu);
/* long is as wide as int here, unlike on 64-bit Linux. */
ASSERT(INT_MAX == 2147483647 && INT_MIN == -INT_MAX - 1 && UINT_MAX == 4294967295u && LONG_MAX == INT_MAX);
ASSERT(CHAR_BIT == 8 && SCHAR_MIN == -128 && CHAR_MIN == SCHAR_MIN && UCHAR_MAX == 255);
/* The minimum is written as a subtraction because 2147483648 does not fit in an int. */
ASSERT(SIZE_MAX == 0xffffffffu && PTRDIFF_MIN == -2147483647 - 1);
/* A 64-bit mantissa is the x87 extended format, so long double is wider than double. */
ASSERT(FLT_MANT_DIG == 24 && DBL_MANT_DIG == 53 && LDBL_MANT_DIG == 64);
ASSERT(INT32_C(5) == 5 && UINT64_C(1) << 63 != 0);

/* c takes offset 0 and alignas moves n from its natural offset 4 to 8. */
struct Rec {
  char c;
  alignas(8) int n;
};
ASSERT(offsetof(struct Rec, n) == 8 && alignof(max_align_t) >= 8);

/* Reads the arguments through the copy alone, which exercises va_copy; each list still needs its
   own va_end. */
static int sum(int n, ...) {
  va_list ap, copy;
  va_start(ap, n);
  va_copy(copy, ap);
  int s = 0;
  for (int i = 0; i < n; i++) s += va_arg(copy, int);
  va_end(copy);
  va_end(ap);
  return s;
}

/* In C, the words and and not are macros from iso646.h. b is true, so the result is 1 + 2 + 3 = 6;
   the strlen arm still has to compile. */
int probe(void) {
  bool b = true and not false;
  return b ? sum(3, 1, 2, 3) : (int)strlen("x");
}

#ifdef __cplusplus
ASSERT(sizeof(std::size_t) == 4 && sizeof(std::uint16_t) == 2);
ASSERT(static_cast<unsigned>(std::byte{0x0f} | std::byte{0xf0}) == 0xff);
struct alignas(32) Wide {
  char b[32];
};
int probe_cxx() {
  int s = 0;
  for (int v : {1, 2, 3}) s += v;
  /* Placement new needs storage with Wide's size and 32-byte alignment, which a plain char array
     would not guarantee. */
  alignas(Wide) unsigned char raw[sizeof(Wide)];
  Wide* w = new (raw) Wide;
  std::nullptr_t none = nullptr;
  /* Gives 6 + 1 + 1 = 8 while no new handler is installed. */
  return s + (w != none) + (std::get_new_handler() == nullptr);
}
#endif
