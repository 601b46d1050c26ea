/* What the stand-in kernel makes of file calls. Included by <quoll.h>.
 *
 * Names. Quoll's "/" is one host directory (quoll-run --root, default the
 * current directory). A name is absolute ("/a/b") or relative; the kernel
 * takes a relative name as relative to "/". The library passes names as the
 * program gives them, without its current directory (see <quoll/files.h>);
 * a program joins them with get_abs_path first. Only '/' separates names; a
 * backslash is an ordinary byte of a name. ".." never climbs above "/", and
 * a symbolic link is followed as if "/" were the host's root, so no name,
 * "..", absolute path or link leads outside the sandbox: "/../etc/passwd" is
 * "/etc/passwd" inside it. Names longer than QK_MAX_NAME bytes are refused
 * with QK_EINVAL, names holding a byte below 0x20 with QK_EACCES.
 *
 * Handles. The kernel's file and directory handles count from
 * QK_FIRST_HANDLE (the lowest free one is given out), so they are never the
 * descriptor numbers a program holds. Handles 0, 1 and 2 are the console:
 * writing to 1 or 2 prints, closing any of them succeeds and changes
 * nothing. Reading 0 reads quoll-run's standard input when that is neither a
 * terminal nor replaced by a key script (--keys): the bytes as they come,
 * waiting for them, 0 at its end; the keyboard then has no keys. Otherwise
 * the console's input is the keyboard (getch, input_str) and reading 0
 * gives QK_EBADF, so a program can tell the two apart. A process has at
 * most QK_MAX_HANDLES files and directories open; whatever it leaves open is
 * closed when it ends.
 *
 * Files (calls 19 to 24). open takes the QK_OPEN_ flags: QK_OPEN_READ opens
 * an existing file for reading; QK_OPEN_CREATE creates a missing file and
 * empties an existing one; QK_OPEN_WRITE adds write access. So 0 reads, 2
 * reads and writes an existing file, 3 reads and writes a fresh or emptied
 * file. Only regular files open: a directory gives QK_EISDIR, a device or
 * pipe QK_EACCES. read answers the bytes read (0 at the end), write the bytes
 * written; writing through a handle opened without QK_OPEN_WRITE gives
 * QK_EBADF; reading, writing or seeking a directory handle QK_EISDIR, and
 * readdir of a file handle QK_ENOTDIR. lseek takes a
 * QK_SEEK_ origin and answers the new position counted from the start (a
 * seek to 0 from QK_SEEK_END answers the size); a position below 0 or above
 * 0x7FFFFFFF is refused with QK_EINVAL and the position stays, and the
 * console has no position (QK_EINVAL). A write that would leave the
 * position above 0x7FFFFFFF is refused whole with QK_EINVAL; once a run has
 * written its disk quota (quoll-run --max-disk), write gives QK_EIO. rename moves
 * a file or directory within the sandbox and never replaces one: an
 * existing new name gives QK_EEXIST.
 *
 * Directories (calls 39 to 41). opendir takes the entries of a directory
 * in the order of their names (byte by byte); "." and "..", and entries
 * whose names hold a byte below 0x20, are left out. The listing is taken
 * when the directory is opened. readdir fills the QK_KDIRENT_SIZE-byte
 * record with the next entry and answers 0, or QK_ENOENT once no entry is
 * left: szName holds the name (empty if it did not fit), szAltName always a
 * short upper-case 8.3 name unique within the listing ("LONGFI~1.TXT"),
 * dwInfo the QK_INFO_DIR bit for a directory and the size in bytes in the
 * QK_INFO_SIZE bits (capped; 0 for a directory). A link is listed as what it
 * leads to inside the sandbox, as a file of size 0 when that is nothing.
 * close ends a directory handle as well as closedir does.
 *
 * Every failure is a negative result below; a bad pointer or count is
 * QK_EINVAL, never a fault of the program. */
#ifndef QUOLL_KFILES_H
#define QUOLL_KFILES_H

/* open flags (call 19) */
#define QK_OPEN_READ 0x0   /* an existing file, read only */
#define QK_OPEN_CREATE 0x1 /* create it if missing, empty it if present */
#define QK_OPEN_WRITE 0x2  /* write access as well as read */
#define QK_OPEN_ALL 0x3    /* every flag bit the kernel knows; others are QK_EINVAL */

/* lseek origins (call 23) */
#define QK_SEEK_SET 0 /* from the start */
#define QK_SEEK_CUR 1 /* from the current position */
#define QK_SEEK_END 2 /* from the end */

/* dwInfo of a directory entry (call 40) */
#define QK_INFO_DIR 0x80000000u  /* the entry is a directory */
#define QK_INFO_SIZE 0x7FFFFFFFu /* the size in bytes, capped at this value */

/* The record readdir fills: byte offsets and sizes of its fields. */
#define QK_KDIRENT_SIZE 328
#define QK_KDIRENT_NAME 4        /* szName, NUL-terminated */
#define QK_KDIRENT_NAME_SIZE 260
#define QK_KDIRENT_INFO 264      /* dwInfo */
#define QK_KDIRENT_ALT 272       /* szAltName, NUL-terminated */
#define QK_KDIRENT_ALT_SIZE 56

/* Handles and limits */
#define QK_CONSOLE_IN 0
#define QK_CONSOLE_OUT 1
#define QK_CONSOLE_ERR 2
#define QK_FIRST_HANDLE 100  /* the first file or directory handle */
#define QK_MAX_HANDLES 4096  /* files and directories open at once, per process */
#define QK_MAX_NAME 259      /* the longest name accepted, in bytes */

/* Error results */
#define QK_ENOENT (-2)   /* no such file or directory; no entry left in a listing */
#define QK_EIO (-5)      /* any other failure of the host */
#define QK_EBADF (-9)    /* no such handle, or not open for this */
#define QK_EACCES (-13)  /* refused: control bytes, a device, a link the sandbox does not follow */
#define QK_EEXIST (-17)  /* the name exists already */
#define QK_ENOTDIR (-20) /* a directory was needed */
#define QK_EISDIR (-21)  /* a file was needed, the name is a directory */
#define QK_EINVAL (-22)  /* bad pointer, count, flags, origin or position; name too long */
#define QK_EMFILE (-24)  /* too many open handles */

#endif /* QUOLL_KFILES_H */
