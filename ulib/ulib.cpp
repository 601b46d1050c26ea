// Process end, process memory, delays and the arithmetic services.
#include "uarea.h"
#include "ulib.h"

// Every open descriptor is closed and the user area's memory released before
// the process ends; without a user area (or after an earlier exit) the
// process still ends. The look-up and the teardown are inlined (uarea.h).
extern "C" [[noreturn]] void exit(int nExitCode) {
  uarea::tear_down_registered(uarea::registered());
  kcall52<SCTYPE_EXIT>(nExitCode);
  for (;;) {
  }  // the kernel does not return from call 2
}

// Process memory is the kernel's; the library keeps no heap of its own.
extern "C" void* malloc(uint32_t dwSize) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(kcall50<SCTYPE_MALLOC>(dwSize)));
}

extern "C" void free(void* pAddr) { kcall50<SCTYPE_FREE>(pAddr); }

// Element size first. Non-positive sizes and counts, and products beyond a
// signed 32-bit value, are refused without asking the kernel.
extern "C" void* calloc(int nSize, int nCount) {
  if (nSize <= 0 || nCount <= 0) return nullptr;
  int nTotal;
  if (__builtin_mul_overflow(nSize, nCount, &nTotal)) return nullptr;
  void* p = malloc(static_cast<uint32_t>(nTotal));
  if (p == nullptr) return nullptr;
  return memset(p, 0, nTotal);
}

extern "C" int delay(uint32_t dwMiliSecond) { return kcall50<SCTYPE_DELAY>(dwMiliSecond); }

extern "C" void Sleep(uint32_t dwMiliSecond) { delay(dwMiliSecond); }

// The generator's state, shared by every thread of the process. rand keeps
// only 16 bits of it, so after the first draw the states repeat with period
// 65536; srand may set all 32, which only the next draw sees.
extern "C" {
uint32_t dwRandSeed = 1;
}

extern "C" int rand() {
  uint32_t r = dwRandSeed * 0xC77E0979u + 0xFFFBu;
  dwRandSeed = r & 0xFFFFu;
  return static_cast<int>(r & 0x7FFFFFFFu);
}

extern "C" void srand(uint32_t dwS) { dwRandSeed = dwS; }

// Wraps in 32 bits: the most negative value comes back unchanged.
extern "C" int abs(int nValue) {
  return nValue < 0 ? static_cast<int>(0u - static_cast<uint32_t>(nValue)) : nValue;
}
