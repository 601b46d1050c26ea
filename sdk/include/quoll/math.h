/* Floating-point math on the x87 unit. Included by <quoll.h>.
 *
 * There is no error indicator: special values come out as the x87 unit
 * produces them (NaN for sqrt and log of a negative value, -infinity for
 * log of 0), except that pow turns every non-finite result into 0. */
#ifndef QUOLL_MATH_H
#define QUOLL_MATH_H

#ifdef __cplusplus
extern "C" {
#endif

double huge_val(void);                 /* +infinity */
double ldexp(double x, int n);         /* x * 2^n */
double log(double x);                  /* base 2: log(8) is 3 */
double frexp(double x, int* pN);       /* mantissa; exponent at pN */
double pow(double x, double y);
double sin(double x);                  /* |x| >= 2^63: x unchanged */
double cos(double x);
double tan(double x);
double sqrt(double x);
double floor(double x);                /* the caller's rounding mode is kept */
double ceil(double x);

/* The conversion entry of compiled code: converts and pops the value on top
 * of the x87 stack, truncating toward zero, and returns it in EDX:EAX. Not
 * callable from C with an argument. */
long long _ftol(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_MATH_H */
