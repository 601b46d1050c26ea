/* iso646.h of Quoll programs: operator spellings (keywords in C++). */
#ifndef QUOLL_ISO646_H
#define QUOLL_ISO646_H

#ifndef __cplusplus
#define and &&
#define and_eq &=
#define bitand &
#define bitor |
#define compl ~
#define not !
#define not_eq !=
#define or ||
#define or_eq |=
#define xor ^
#define xor_eq ^=
#endif

#endif /* QUOLL_ISO646_H */
