/* The binary interface between ulib.mod and the kernel, besides the list of
 * calls (<quoll/kernel_calls.def>): the records both sides read and write,
 * the stack frame of gate 0x50 and the address where user code begins.
 *
 * The library builds and reads these records in the process; the kernel
 * reads and writes them in the process's memory by the same offsets. Both
 * include this one header, so an offset is written here and nowhere else,
 * and every size and offset is checked when either side is compiled.
 *
 * It compiles as C and C++, in the freestanding modules and programs (i386,
 * 32-bit pointers) and on the host, where an address in the process is a
 * plain 32-bit word: the sizes and offsets come out the same. Assembler
 * sources see the constants only. Included by <quoll/signal.h>, so programs
 * see the user area's layout too. */
#ifndef QUOLL_KERNEL_ABI_H
#define QUOLL_KERNEL_ABI_H

/* Every program and module, every stack and heap block lies at or above this
 * address; below it is nothing a program can call. */
#define QUOLL_USER_BASE 0x80000000u

/* Signals 0 to 31; the kernel raises SIG_INT when Ctrl-C is pressed on the
 * terminal quoll-run runs on. */
#define SIG_COUNT 32
#define SIG_INT 2

/* Gate 0x50's frame: at the interrupt int50_gate has saved six words (EFLAGS,
 * DS, ES, FS, GS, then EAX, the lowest), and above them lie its return
 * address (the caller the kernel names) and its argument, the record's
 * address; system_call lays down the same frame itself. Offsets from ESP at
 * the interrupt. */
#define GATE50_SAVED_WORDS 6
#define GATE50_RETURN_OFFSET (4 * GATE50_SAVED_WORDS)
#define GATE50_RECORD_OFFSET (GATE50_RETURN_OFFSET + 4)
/* Gate 0x52's argument block is int52_gate's own argument list, so the
 * gate's return address is the word just below the block. */
#define GATE52_RETURN_OFFSET (-4)

/* A path of at most 259 characters and its NUL. */
#define QUOLL_PATH_SIZE 260

/* The descriptor table: up to FD_CHUNKS chunks of FD_CHUNK_ENTRIES. */
#define FD_CHUNK_ENTRIES 32
#define FD_CHUNKS 32

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QUOLL_ABI_ASSERT(e, m) static_assert(e, m)
#else
#define QUOLL_ABI_ASSERT(e, m) _Static_assert(e, m)
#endif

/* An address in the process: a pointer to the process's own code, a 32-bit
 * word to anyone whose pointers are wider (the kernel on the host). */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define QUOLL_PTR(T) T*
#else
#define QUOLL_PTR(T) uint32_t
#endif

/* ---- Gate 0x50 */

/* The record of gate 0x50, on the caller's stack. Cleared before use, so a
 * kernel that writes no result yields 0. */
typedef struct SC_PARAM {
  int32_t nType;        /* 0: the kernel call number */
  uint32_t dwParam;     /* 4: its one parameter, a value or an address */
  int32_t nResult;      /* 8: written by the kernel */
  uint32_t dwReserved;  /* 12: always 0 */
} SC_PARAM;
QUOLL_ABI_ASSERT(sizeof(SC_PARAM) == 16, "SC_PARAM is 16 bytes");
QUOLL_ABI_ASSERT(offsetof(SC_PARAM, nType) == 0, "SC_PARAM.nType at 0");
QUOLL_ABI_ASSERT(offsetof(SC_PARAM, dwParam) == 4, "SC_PARAM.dwParam at 4");
QUOLL_ABI_ASSERT(offsetof(SC_PARAM, nResult) == 8, "SC_PARAM.nResult at 8");
QUOLL_ABI_ASSERT(offsetof(SC_PARAM, dwReserved) == 12, "SC_PARAM.dwReserved at 12");
QUOLL_ABI_ASSERT(GATE50_RETURN_OFFSET == 24 && GATE50_RECORD_OFFSET == 28, "gate 0x50 saves six words");

/* ---- Registration */

/* Registered with the kernel by call 3 (the kernel keeps a copy) and handed
 * back by call 54: where the kernel enters the library, and the user area. */
typedef struct R3_EXPORT {
  uint32_t dwSchedEntry;   /* 0: r3_call_scheduler */
  uint32_t dwThreadEntry;  /* 4: r3_thread_start */
  uint32_t dwUAreaAddr;    /* 8: the process's UAREA */
} R3_EXPORT;
QUOLL_ABI_ASSERT(sizeof(R3_EXPORT) == 12, "R3_EXPORT is 12 bytes");
QUOLL_ABI_ASSERT(offsetof(R3_EXPORT, dwSchedEntry) == 0, "R3_EXPORT.dwSchedEntry at 0");
QUOLL_ABI_ASSERT(offsetof(R3_EXPORT, dwThreadEntry) == 4, "R3_EXPORT.dwThreadEntry at 4");
QUOLL_ABI_ASSERT(offsetof(R3_EXPORT, dwUAreaAddr) == 8, "R3_EXPORT.dwUAreaAddr at 8");

/* What the kernel keeps in the process for the program it started; call 48
 * answers its address, and main gets the three words after the first. */
typedef struct KEXECVE_PARAM {
  uint32_t dwReserved;     /* 0: the kernel's own */
  int32_t nArgc;           /* 4 */
  QUOLL_PTR(char*) argv;   /* 8 */
  QUOLL_PTR(char*) envp;   /* 12 */
} KEXECVE_PARAM;
QUOLL_ABI_ASSERT(sizeof(KEXECVE_PARAM) == 16, "KEXECVE_PARAM is 16 bytes");
QUOLL_ABI_ASSERT(offsetof(KEXECVE_PARAM, nArgc) == 4, "KEXECVE_PARAM.nArgc at 4");
QUOLL_ABI_ASSERT(offsetof(KEXECVE_PARAM, argv) == 8, "KEXECVE_PARAM.argv at 8");
QUOLL_ABI_ASSERT(offsetof(KEXECVE_PARAM, envp) == 12, "KEXECVE_PARAM.envp at 12");

/* ---- The user area */

/* One descriptor: in use, and the kernel handle it stands for. */
typedef struct FD_ENT {
  int32_t bUsed;
  int32_t nKernHandle;  /* meaningful only while bUsed is 1 */
} FD_ENT;
QUOLL_ABI_ASSERT(sizeof(FD_ENT) == 8, "FD_ENT is 8 bytes");

/* FD_CHUNK_ENTRIES descriptors, from the heap, zeroed when made; kept until
 * the user area is torn down. */
typedef struct FD_CHUNK {
  int32_t nUsed;
  FD_ENT ent[FD_CHUNK_ENTRIES];
} FD_CHUNK;
QUOLL_ABI_ASSERT(sizeof(FD_CHUNK) == 4 + FD_CHUNK_ENTRIES * 8, "FD_CHUNK is a count and its entries");

typedef struct __attribute__((packed)) FD_TBL {
  int32_t nChunks;                       /* 0: slots 0..nChunks-1 hold chunks */
  QUOLL_PTR(FD_CHUNK) pChunk[FD_CHUNKS]; /* 4: slot k serves descriptors 32k..32k+31 */
} FD_TBL;
QUOLL_ABI_ASSERT(sizeof(FD_TBL) == 132, "FD_TBL is 132 bytes");
QUOLL_ABI_ASSERT(offsetof(FD_TBL, pChunk) == 4, "FD_TBL.pChunk at 4");

typedef struct __attribute__((packed)) ENV_BUFF {
  int32_t nBuffSize;       /* 0: 1024, or 0 when no buffer was obtained */
  int32_t nUsedSize;       /* 4: bytes of the strings with their NULs, not the final NUL */
  QUOLL_PTR(char) pBuff;   /* 8 */
} ENV_BUFF;
QUOLL_ABI_ASSERT(sizeof(ENV_BUFF) == 12, "ENV_BUFF is 12 bytes");
QUOLL_ABI_ASSERT(offsetof(ENV_BUFF, nUsedSize) == 4, "ENV_BUFF.nUsedSize at 4");
QUOLL_ABI_ASSERT(offsetof(ENV_BUFF, pBuff) == 8, "ENV_BUFF.pBuff at 8");

/* The signal table. The kernel sets pending bits at any time; the library's
 * scan runs a pending signal's handler and then clears its bit, in one
 * locked operation. */
typedef struct __attribute__((packed)) SIG_TBL {
  uint32_t dwReserved;              /* 0 */
  volatile uint32_t dwSigBits;      /* 4: bit n set: signal n is pending */
  uint32_t pHandler[SIG_COUNT];     /* 8: signal n's handler at 8 + 4n */
  uint32_t dwSigParam[SIG_COUNT];   /* 136: its one argument at 136 + 4n */
} SIG_TBL;
QUOLL_ABI_ASSERT(sizeof(SIG_TBL) == 264, "SIG_TBL is 264 bytes");
QUOLL_ABI_ASSERT(offsetof(SIG_TBL, dwSigBits) == 4, "SIG_TBL.dwSigBits at 4");
QUOLL_ABI_ASSERT(offsetof(SIG_TBL, pHandler) == 8, "SIG_TBL.pHandler at 8");
QUOLL_ABI_ASSERT(offsetof(SIG_TBL, dwSigParam) == 136, "SIG_TBL.dwSigParam at 136");

/* A handler entry counts only at or above QUOLL_USER_BASE, where programs
 * and modules lie; any other entry (0 included) is never called. */
static inline int sig_handler_valid(uint32_t dwHandler) { return (dwHandler & QUOLL_USER_BASE) != 0; }

/* The user area: 669 bytes the program supplies (crt0.c), packed. The kernel
 * is told its address (R3_EXPORT) and hands it to every thread. */
typedef struct __attribute__((packed)) UAREA {
  FD_TBL FDTbl;                   /* 0 */
  ENV_BUFF EnvBuff;               /* 132 */
  uint8_t byInitFlag;             /* 144: 1 while initialised */
  char szCWD[QUOLL_PATH_SIZE];    /* 145 */
  SIG_TBL SigTbl;                 /* 405 */
} UAREA;
QUOLL_ABI_ASSERT(sizeof(UAREA) == 669, "UAREA is 669 bytes");
QUOLL_ABI_ASSERT(offsetof(UAREA, FDTbl) == 0, "UAREA.FDTbl at 0");
QUOLL_ABI_ASSERT(offsetof(UAREA, EnvBuff) == 132, "UAREA.EnvBuff at 132");
QUOLL_ABI_ASSERT(offsetof(UAREA, byInitFlag) == 144, "UAREA.byInitFlag at 144");
QUOLL_ABI_ASSERT(offsetof(UAREA, szCWD) == 145, "UAREA.szCWD at 145");
QUOLL_ABI_ASSERT(offsetof(UAREA, SigTbl) == 405, "UAREA.SigTbl at 405");

/* The table's words as offsets in the user area, for code that reaches them
 * through an address rather than a (packed, odd-placed) member. */
#define UAREA_SIG_BITS (offsetof(UAREA, SigTbl) + offsetof(SIG_TBL, dwSigBits))
#define UAREA_SIG_HANDLER(n) (offsetof(UAREA, SigTbl) + offsetof(SIG_TBL, pHandler) + 4 * (uint32_t)(n))
#define UAREA_SIG_PARAM(n) (offsetof(UAREA, SigTbl) + offsetof(SIG_TBL, dwSigParam) + 4 * (uint32_t)(n))
QUOLL_ABI_ASSERT(UAREA_SIG_BITS == 409, "pending bits at 409");
QUOLL_ABI_ASSERT(UAREA_SIG_HANDLER(0) == 413, "handlers at 413");
QUOLL_ABI_ASSERT(UAREA_SIG_PARAM(0) == 541, "handler arguments at 541");

#endif /* __ASSEMBLER__ */

#endif /* QUOLL_KERNEL_ABI_H */
