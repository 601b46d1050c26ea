/* Descriptors, files and directories. Included by <quoll.h>. */
#ifndef QUOLL_FILES_H
#define QUOLL_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_FILES_H */
