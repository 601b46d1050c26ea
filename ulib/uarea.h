// The per-process user area and the records in it. The kernel is given the
// area's address and hands it back to every thread (call 54); the signal
// table in it is shared with the kernel, so every offset here is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One descriptor: in use, and the kernel handle it stands for.
struct FD_ENT {
  int32_t bUsed;
  int32_t nKernHandle;  // meaningful only while bUsed is 1
};
static_assert(sizeof(FD_ENT) == 8);

constexpr int kFdPerChunk = 32;
constexpr int kFdChunks = 32;

// 32 descriptors, from the heap, zeroed when made; kept until teardown.
struct FD_CHUNK {
  int32_t nUsed;
  FD_ENT ent[kFdPerChunk];
};
static_assert(sizeof(FD_CHUNK) == 4 + 32 * 8);

struct [[gnu::packed]] FD_TBL {
  int32_t nChunks;               // slots 0..nChunks-1 hold chunks
  FD_CHUNK* pChunk[kFdChunks];   // slot k serves descriptors 32k..32k+31
};
static_assert(sizeof(FD_TBL) == 132);
static_assert(offsetof(FD_TBL, pChunk) == 4);

struct [[gnu::packed]] ENV_BUFF {
  int32_t nBuffSize;  // 1024, or 0 when no buffer was obtained
  int32_t nUsedSize;  // bytes of the strings with their NULs, not the final NUL
  char* pBuff;
};
static_assert(sizeof(ENV_BUFF) == 12);
static_assert(offsetof(ENV_BUFF, nUsedSize) == 4);
static_assert(offsetof(ENV_BUFF, pBuff) == 8);

constexpr int kSignals = 32;

// Shared with the kernel: it sets pending bits, the library clears them.
struct [[gnu::packed]] SIG_TBL {
  uint32_t dwReserved;
  volatile uint32_t dwSigBits;
  uint32_t pHandler[kSignals];
  uint32_t dwSigParam[kSignals];
};
static_assert(sizeof(SIG_TBL) == 264);
static_assert(offsetof(SIG_TBL, dwSigBits) == 4);
static_assert(offsetof(SIG_TBL, pHandler) == 8);
static_assert(offsetof(SIG_TBL, dwSigParam) == 136);

constexpr int kPathMax = 260;  // a path of at most 259 characters and its NUL

struct [[gnu::packed]] UAREA {
  FD_TBL FDTbl;            // 0
  ENV_BUFF EnvBuff;        // 132
  uint8_t byInitFlag;      // 144: 1 while initialised
  char szCWD[kPathMax];    // 145
  SIG_TBL SigTbl;          // 405
};
static_assert(sizeof(UAREA) == 669);
static_assert(offsetof(UAREA, FDTbl) == 0);
static_assert(offsetof(UAREA, EnvBuff) == 132);
static_assert(offsetof(UAREA, byInitFlag) == 144);
static_assert(offsetof(UAREA, szCWD) == 145);
static_assert(offsetof(UAREA, SigTbl) == 405);
static_assert(offsetof(UAREA, SigTbl) + offsetof(SIG_TBL, dwSigBits) == 409);
static_assert(offsetof(UAREA, SigTbl) + offsetof(SIG_TBL, dwSigParam) == 541);

// Registered with the kernel (call 3) and handed back by it (call 54).
struct R3_EXPORT {
  uint32_t dwSchedEntry;   // r3_call_scheduler
  uint32_t dwThreadEntry;  // r3_thread_start
  uint32_t dwUAreaAddr;
};
static_assert(sizeof(R3_EXPORT) == 12);
static_assert(offsetof(R3_EXPORT, dwThreadEntry) == 4);
static_assert(offsetof(R3_EXPORT, dwUAreaAddr) == 8);

extern "C" UAREA* get_uarea();
