// Floating-point math on the x87 unit. Each export is a short routine around
// one helper of fpu.S; special values come out as the unit produces them,
// except where a function tests for them itself (pow).
//
// The unit computes in its extended format. Every value a function keeps is
// rounded to double on the way (the `stored` barrier), so a caller sees the
// same result whether it reads the x87 register or a double in memory.
#include "ulib.h"

extern "C" {
double huge_val();
double ldexp(double x, int n);
double log(double x);
double frexp(double x, int* pN);
int64_t _ftol();
double pow(double x, double y);
double sin(double x);
double cos(double x);
double tan(double x);
double sqrt(double x);
double floor(double x);
double ceil(double x);

// fpu.S; internal
double fpu_sin(double x);
double fpu_cos(double x);
double fpu_tan(double x);
double fpu_sqrt(double x);
void fpu_ylog2x(double* pX, double* pY);
int64_t fpu_ftol();
double fpu_floor(double x);
double fpu_ceil(double x);
void fpu_pow_split(double* pX, double* pY, double* pR, double* pI, double* pT);
}

namespace {

// Forces v through a double in memory: rounds an extended x87 value.
inline double stored(double v) {
  asm volatile("" : "+m"(v));
  return v;
}

uint32_t high_word(double v) {
  uint64_t dwBits;
  __builtin_memcpy(&dwBits, &v, sizeof dwBits);
  return static_cast<uint32_t>(dwBits >> 32);
}

bool is_finite(double v) { return (high_word(v) & 0x7FF00000u) != 0x7FF00000u; }

// 2^k for 0 <= k <= 1023, built from its bits, so it is exact.
double power_of_two(int k) {
  uint64_t dwBits = static_cast<uint64_t>(k + 1023) << 52;
  double v;
  __builtin_memcpy(&v, &dwBits, sizeof v);
  return v;
}

// The scale factor for an integer exponent: exact for |k| <= 1023; beyond
// that +infinity (k > 1023) or 0 (k < -1023), never a subnormal.
double scale_factor(int k) {
  if (k > 1023) return huge_val();
  if (k < -1023) return 0.0;
  if (k > 0) return power_of_two(k);
  if (k < 0) return stored(1.0 / power_of_two(-k));
  return 1.0;
}

// The same for an exponent held as a double (pow's rounded logarithm),
// which can be infinite or NaN.
double scale_factor(double i) {
  if (i > 1023.0) return huge_val();
  if (i >= -1023.0) return scale_factor(static_cast<int>(i));
  return 0.0;  // below the range, -infinity and NaN
}

// _ftol takes its operand on the x87 stack and pops it, like the
// conversions compiled program code makes through it.
int64_t ftol_of(double t) {
  int64_t r;
  asm volatile("call __ftol" : "=A"(r) : "t"(t) : "st", "ecx", "memory", "cc");
  return r;
}

}  // namespace

extern "C" double huge_val() {
  uint32_t k[2] = {0, 0x7FF00000u};  // low word, high word
  double x;
  memcpy(&x, k, sizeof x);
  return x;
}

extern "C" double ldexp(double x, int n) {
  double y = scale_factor(n);
  return stored(y * x);
}

// Base 2, not e: log(8) is 3.
extern "C" double log(double x) {
  double y = 1.0;
  fpu_ylog2x(&x, &y);
  return y;
}

// For positive x the exponent is floor(log2 x) + 1 and the mantissa lies in
// [0.5, 1), except at 1, 0.5, 0.25, ... where it is 1.0. Zero, negative,
// infinite and NaN arguments have no finite logarithm: the conversion gives
// the integer indefinite, whose low word is 0, so x comes back unchanged.
extern "C" double frexp(double x, int* pN) {
  double t = 1.0;
  fpu_ylog2x(&x, &t);
  if (t > 0) t = stored(t + 1.0);
  *pN = static_cast<int>(static_cast<uint32_t>(ftol_of(t)));
  t = scale_factor(*pN);
  double y = stored(x / t);
  return y;
}

extern "C" [[gnu::naked]] int64_t _ftol() {
  asm("jmp _fpu_ftol");
}

// x^y = 2^(y log2 x), split into an integer power of two and 2^f with
// |f| <= 1 for F2XM1. Every case whose logarithm or product is not finite
// (a negative x, 0 to a positive power, an infinite x, an overflow) comes
// out as 0; only 0 to a negative power gives +infinity.
extern "C" double pow(double x, double y) {
  if (y == 0.0) return 1.0;
  if (x == 0.0 && y < 0.0) return huge_val();
  double r, i, t;
  fpu_pow_split(&x, &y, &r, &i, &t);
  t = stored(t + 1.0);
  r = scale_factor(i);
  r = stored(r * t);
  if (!is_finite(r)) return 0.0;
  return r;
}

// For operands of magnitude 2^63 and more FSIN and FCOS leave the operand
// alone, so it comes back unchanged.
extern "C" double sin(double x) {
  double r = fpu_sin(x);
  return stored(r);
}

extern "C" double cos(double x) {
  double r = fpu_cos(x);
  return stored(r);
}

extern "C" double tan(double x) {
  double r = fpu_tan(x);
  return stored(r);
}

extern "C" double sqrt(double x) {
  double r = fpu_sqrt(x);
  return stored(r);
}

// The rounding control the caller set is back in force when these return.
extern "C" double floor(double x) { return fpu_floor(x); }

extern "C" double ceil(double x) { return fpu_ceil(x); }
