// The per-process user area. Its layout, and that of the records in it, is
// shared with the kernel and lives in the SDK (quoll/kernel_abi.h); this adds
// the library's own names for its sizes, the one way to find the area, and
// the area's set-up and teardown as the start-up and exit paths run them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quoll/kernel_abi.h>

#include "kcall.h"

constexpr int kFdPerChunk = FD_CHUNK_ENTRIES;
constexpr int kFdChunks = FD_CHUNKS;
constexpr int kSignals = SIG_COUNT;
constexpr int kPathMax = QUOLL_PATH_SIZE;  // a path of at most 259 characters and its NUL
constexpr int32_t kEnvBuffSize = 1024;

extern "C" {
UAREA* get_uarea();
int close_fd_tbl(FD_TBL* pFDTbl);
}

// Every process runs the code below once at its start and once at its end,
// and on the emulated processor each distinct piece of code run costs its
// translation, far more than running it. So it is written for few pieces:
// inlined into main_startup and exit, each kernel call made straight through
// the gate instead of through malloc, free and system_call, and no loops on
// the usual path.
namespace uarea {

// A gate 0x50 call for a record of its own, made straight through the gate.
template <int N>
[[gnu::always_inline]] inline int gate50(uint32_t dwParam) {
  static_assert(kc::gate_of(N) == 50, "kernel call does not go through gate 0x50");
  SC_PARAM sc = {};
  sc.nType = N;
  sc.dwParam = dwParam;
  int50_gate(&sc);
  return sc.nResult;
}

// Zeroes nWords words from p: one string instruction, no loop of code.
[[gnu::always_inline]] inline void zero_words(void* p, uint32_t nWords) {
  asm volatile("rep stosl" : "+D"(p), "+c"(nWords) : "a"(0) : "memory");
}

// The library's entries the kernel enters (gates.S) and the area, told to
// the kernel (call 3). The record is on the stack for the duration of the
// call only; the kernel keeps its own copy.
extern "C" void r3_call_scheduler();
extern "C" void r3_thread_start();
[[gnu::always_inline]] inline int export_entries(uint32_t dwUAreaAddr) {
  R3_EXPORT r;
  r.dwSchedEntry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r3_call_scheduler));
  r.dwThreadEntry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r3_thread_start));
  r.dwUAreaAddr = dwUAreaAddr;
  return gate50<SCTYPE_EXPORT_R3_FUNCTION>(kc::word(&r));
}

// On an empty table: 0 to 2 are the first chunk's first entries, bound to
// kernel handles 0 to 2, put there directly. Without memory for the chunk
// the table stays empty; later allocations try again. The same code runs
// either way, the writes then going to a chunk on the stack, so that the
// usual path has no branch.
[[gnu::always_inline]] inline void set_up_fd_tbl(FD_TBL* pFDTbl) {
  FD_CHUNK* pChunk =
      reinterpret_cast<FD_CHUNK*>(static_cast<uintptr_t>(static_cast<uint32_t>(gate50<SCTYPE_MALLOC>(sizeof(FD_CHUNK)))));
  FD_CHUNK scratch;
  FD_CHUNK* pWrite = pChunk != nullptr ? pChunk : &scratch;
  zero_words(pWrite, sizeof(FD_CHUNK) / 4);
  pWrite->ent[0].bUsed = 1;
  pWrite->ent[0].nKernHandle = 0;
  pWrite->ent[1].bUsed = 1;
  pWrite->ent[1].nKernHandle = 1;
  pWrite->ent[2].bUsed = 1;
  pWrite->ent[2].nKernHandle = 2;
  pWrite->nUsed = 3;
  pFDTbl->pChunk[0] = pChunk;
  pFDTbl->nChunks = pChunk != nullptr;
}

// An empty environment block in a new buffer; without memory, none (size
// 0). Branch-free like the table's set-up.
[[gnu::always_inline]] inline int set_up_env_buff(ENV_BUFF* pEnv) {
  char* pBuff = reinterpret_cast<char*>(static_cast<uintptr_t>(static_cast<uint32_t>(gate50<SCTYPE_MALLOC>(kEnvBuffSize))));
  char scratch[2];
  char* pWrite = pBuff != nullptr ? pBuff : scratch;
  pWrite[0] = '\0';
  pWrite[1] = '\0';
  pEnv->pBuff = pBuff;
  pEnv->nUsedSize = 0;
  pEnv->nBuffSize = -static_cast<int32_t>(pBuff != nullptr) & kEnvBuffSize;
  return pEnv->nBuffSize;
}

// Writes the area's sizeof(UAREA) bytes and nothing past them. Out of memory
// is left to the table and the buffer to record (no chunk, no buffer); the
// area counts as set up all the same.
[[gnu::always_inline]] inline void set_up(UAREA* pU) {
  static_assert(sizeof(UAREA) / 4 * 4 + 1 == sizeof(UAREA));
  zero_words(pU, sizeof(UAREA) / 4);
  reinterpret_cast<uint8_t*>(pU)[sizeof(UAREA) - 1] = 0;
  set_up_fd_tbl(&pU->FDTbl);
  set_up_env_buff(&pU->EnvBuff);
  pU->byInitFlag = 1;
  pU->szCWD[0] = '/';
}

// Releases the environment buffer; the block is left empty.
[[gnu::always_inline]] inline void close_env_buff(ENV_BUFF* pEnv) {
  if (pEnv->pBuff != nullptr) {
    gate50<SCTYPE_FREE>(kc::word(pEnv->pBuff));
    pEnv->pBuff = nullptr;
  }
  pEnv->nBuffSize = 0;
  pEnv->nUsedSize = 0;
}

}  // namespace uarea

extern "C" {
// Closes every open descriptor and releases the table's chunks and the
// environment buffer (uarea.cpp). A second call (exit after exit, or from
// two threads in turn) finds the flag cleared and releases nothing. The
// current directory and the signal table stay as they are.
void tear_down_uarea(UAREA* pU);  // internal
}

namespace uarea {

// Stands in for a missing first chunk in the test below: its count matches
// no entries.
inline constexpr FD_CHUNK kNoChunk = {-1, {}};

// Stands in for a missing area in the test below: not set up.
inline const UAREA kNoArea = {};

// The area registered with call 3, as get_uarea gives it (uarea.cpp).
[[gnu::always_inline]] inline UAREA* registered() {
  R3_EXPORT r;
  r.dwSchedEntry = 0;
  r.dwThreadEntry = 0;
  r.dwUAreaAddr = 0;
  kcall52<SCTYPE_GET_R3_EXPORT>(&r);
  return reinterpret_cast<UAREA*>(static_cast<uintptr_t>(r.dwUAreaAddr));
}

// The same as tear_down_uarea, with the usual end inlined: an area set up,
// one chunk holding nothing open but (at most) 0 to 2, which go with their
// chunk, and an environment buffer. Its conditions are tested together (the
// empty asm keeps the compiler from testing them one by one), so that the
// usual end takes one branch. pSeen is where they are read: the area, or
// kNoArea when there is none (pU null, see tear_down_registered).
[[gnu::always_inline]] inline void tear_down_seen(UAREA* pU, const UAREA* pSeen) {
  const FD_TBL* pTbl = &pSeen->FDTbl;
  FD_CHUNK* pChunk = pTbl->pChunk[0];
  char* pBuff = pSeen->EnvBuff.pBuff;
  const FD_CHUNK* pLook = pChunk != nullptr ? pChunk : &kNoChunk;
  int nConsole = (pLook->ent[0].bUsed != 0) + (pLook->ent[1].bUsed != 0) + (pLook->ent[2].bUsed != 0);
  uint32_t bUsual = (pSeen->byInitFlag != 0) & (pTbl->nChunks == 1) & (pBuff != nullptr) & (pLook->nUsed == nConsole);
  asm("" : "+r"(bUsual));
  if (__builtin_expect(bUsual, 1)) {
    gate50<SCTYPE_FREE>(kc::word(pChunk));  // usual: pSeen is pU
    pU->FDTbl.pChunk[0] = nullptr;
    pU->FDTbl.nChunks = 0;
    gate50<SCTYPE_FREE>(kc::word(pBuff));
    pU->EnvBuff.pBuff = nullptr;
    pU->EnvBuff.nBuffSize = 0;
    pU->EnvBuff.nUsedSize = 0;
    pU->byInitFlag = 0;
  } else if (pU != nullptr) {
    tear_down_uarea(pU);
  }
}

[[gnu::always_inline]] inline void tear_down(UAREA* pU) { tear_down_seen(pU, pU); }

// tear_down for the area the kernel hands back, which may be none (null):
// nothing is released then, and that is tested in the same branch.
[[gnu::always_inline]] inline void tear_down_registered(UAREA* pU) {
  const UAREA* pSeen = pU != nullptr ? pU : &kNoArea;
  asm("" : "+r"(pSeen));  // read from whichever it is, not tested apart
  tear_down_seen(pU, pSeen);
}

}  // namespace uarea
