/* stdnoreturn.h of Quoll programs (C only: C++ has [[noreturn]]). */
#ifndef QUOLL_STDNORETURN_H
#define QUOLL_STDNORETURN_H

#ifndef __cplusplus
#define noreturn _Noreturn
#endif

#endif /* QUOLL_STDNORETURN_H */
