/* zlib.h for Quoll programs: the decompression side of the zlib 1.2.1
 * interface, as inflib.mod exports it (link with quoll-cc -linflib).
 *
 * The data types, constants and calls are zlib's own (zlib is (C) 1995-2022
 * Jean-loup Gailly and Mark Adler); see zlib's manual for what each call
 * does. There is no compression side and no gzip file interface. Streams are
 * laid out as in zlib 1.2.1 on i386 (sizeof(z_stream) is 56). The one call of
 * inflib.mod's own is zlibCopyright. */
#ifndef ZLIB_H
#define ZLIB_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZLIB_VERSION "1.2.1"
#define ZLIB_VERNUM 0x1210

#ifndef OF
#define OF(args) args
#endif
#ifndef FAR
#define FAR
#endif
#ifndef ZEXTERN
#define ZEXTERN extern
#endif
#ifndef ZEXPORT
#define ZEXPORT
#endif
/* zlib's later releases mark the pointers inflate only reads with z_const:
 * const when the program asks for it with ZLIB_CONST, as in zlib. */
#ifndef z_const
#ifdef ZLIB_CONST
#define z_const const
#else
#define z_const
#endif
#endif
#ifndef MAX_WBITS
#define MAX_WBITS 15
#endif

typedef unsigned char Byte;
typedef unsigned int uInt;
typedef unsigned long uLong;
typedef Byte FAR Bytef;
typedef char FAR charf;
typedef int FAR intf;
typedef uInt FAR uIntf;
typedef uLong FAR uLongf;
typedef void const* voidpc;
typedef void FAR* voidpf;
typedef void* voidp;

typedef voidpf (*alloc_func)(voidpf opaque, uInt items, uInt size);
typedef void (*free_func)(voidpf opaque, voidpf address);

struct internal_state;

typedef struct z_stream_s {
  Bytef* next_in;   /* next input byte */
  uInt avail_in;    /* number of bytes available at next_in */
  uLong total_in;   /* total number of input bytes read so far */

  Bytef* next_out;  /* next output byte goes here */
  uInt avail_out;   /* remaining free space at next_out */
  uLong total_out;  /* total number of bytes output so far */

  char* msg;                    /* last error message, NULL if no error */
  struct internal_state FAR* state; /* not visible by applications */

  alloc_func zalloc; /* used to allocate the internal state (null: malloc) */
  free_func zfree;   /* used to free the internal state (null: free) */
  voidpf opaque;     /* private data object passed to zalloc and zfree */

  int data_type;  /* best guess about the data type */
  uLong adler;    /* Adler-32 or CRC-32 value of the uncompressed data */
  uLong reserved; /* reserved for future use */
} z_stream;

typedef z_stream FAR* z_streamp;

/* Flush values. */
#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH 2
#define Z_FULL_FLUSH 3
#define Z_FINISH 4
#define Z_BLOCK 5

/* Return codes; negative values are errors. */
#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

/* data_type values. */
#define Z_BINARY 0
#define Z_ASCII 1
#define Z_UNKNOWN 2

#define Z_DEFLATED 8
#define Z_NULL 0

ZEXTERN const char* ZEXPORT zlibVersion OF((void));
ZEXTERN int ZEXPORT inflate OF((z_streamp strm, int flush));
ZEXTERN int ZEXPORT inflateEnd OF((z_streamp strm));
ZEXTERN int ZEXPORT inflateSetDictionary OF((z_streamp strm, const Bytef* dictionary, uInt dictLength));
ZEXTERN int ZEXPORT inflateSync OF((z_streamp strm));
ZEXTERN int ZEXPORT inflateCopy OF((z_streamp dest, z_streamp source));
ZEXTERN int ZEXPORT inflateReset OF((z_streamp strm));

typedef unsigned (*in_func) OF((void FAR*, unsigned char FAR* FAR*));
typedef int (*out_func) OF((void FAR*, unsigned char FAR*, unsigned));

ZEXTERN int ZEXPORT inflateBack OF((z_stream FAR* strm, in_func in, void FAR* in_desc, out_func out,
                                    void FAR* out_desc));
ZEXTERN int ZEXPORT inflateBackEnd OF((z_stream FAR* strm));
ZEXTERN uLong ZEXPORT zlibCompileFlags OF((void));

ZEXTERN int ZEXPORT uncompress OF((Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen));

ZEXTERN uLong ZEXPORT adler32 OF((uLong adler, const Bytef* buf, uInt len));
ZEXTERN uLong ZEXPORT crc32 OF((uLong crc, const Bytef* buf, uInt len));

ZEXTERN int ZEXPORT inflateInit_ OF((z_streamp strm, const char* version, int stream_size));
ZEXTERN int ZEXPORT inflateInit2_ OF((z_streamp strm, int windowBits, const char* version, int stream_size));
ZEXTERN int ZEXPORT inflateBackInit_ OF((z_stream FAR* strm, int windowBits, unsigned char FAR* window,
                                         const char* version, int stream_size));
#define inflateInit(strm) inflateInit_((strm), ZLIB_VERSION, (int)sizeof(z_stream))
#define inflateInit2(strm, windowBits) inflateInit2_((strm), (windowBits), ZLIB_VERSION, (int)sizeof(z_stream))
#define inflateBackInit(strm, windowBits, window) \
  inflateBackInit_((strm), (windowBits), (window), ZLIB_VERSION, (int)sizeof(z_stream))

ZEXTERN const char* ZEXPORT zError OF((int err));
ZEXTERN int ZEXPORT inflateSyncPoint OF((z_streamp z));
ZEXTERN const uLongf* ZEXPORT get_crc_table OF((void));

/* inflib.mod's own: a constant text crediting zlib's authors (always the
 * same pointer). */
ZEXTERN const char* ZEXPORT zlibCopyright OF((void));

#ifdef __cplusplus
}
#endif

#endif /* ZLIB_H */
