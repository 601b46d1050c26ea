/* Floating-point math. Included by <quoll.h>. */
#ifndef QUOLL_MATH_H
#define QUOLL_MATH_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_MATH_H */
