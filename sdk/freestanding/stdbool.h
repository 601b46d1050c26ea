/* stdbool.h of Quoll programs. In C++ bool, true and false are keywords. */
#ifndef QUOLL_STDBOOL_H
#define QUOLL_STDBOOL_H

#ifndef __cplusplus
#define bool _Bool
#define true 1
#define false 0
#endif
#define __bool_true_false_are_defined 1

#endif /* QUOLL_STDBOOL_H */
