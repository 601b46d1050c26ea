/* The environment block. Included by <quoll.h>. */
#ifndef QUOLL_ENV_H
#define QUOLL_ENV_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_ENV_H */
