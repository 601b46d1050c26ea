/* stdalign.h of Quoll programs. In C++ alignas and alignof are keywords. */
#ifndef QUOLL_STDALIGN_H
#define QUOLL_STDALIGN_H

#ifndef __cplusplus
#define alignas _Alignas
#define alignof _Alignof
#endif
#define __alignas_is_defined 1
#define __alignof_is_defined 1

#endif /* QUOLL_STDALIGN_H */
