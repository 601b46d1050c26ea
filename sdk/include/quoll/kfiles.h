/* What the stand-in kernel makes of file calls. Included by <quoll.h>. */
#ifndef QUOLL_KFILES_H
#define QUOLL_KFILES_H
#endif
