/* Console, keyboard and clock. Included by <quoll.h>. */
#ifndef QUOLL_CONSOLE_H
#define QUOLL_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_CONSOLE_H */
