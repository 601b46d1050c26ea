// Signal delivery. The signal table at the end of the user area is shared
// with the kernel, which sets pending bits in it at any time; the library
// runs the handlers of pending signals and clears the bit of each signal it
// delivered.
#include "ulib.h"
#include "uarea.h"

namespace {

// Handlers live with the program's code, which the loader places at or above
// this address; anything else in a handler slot is never called.
constexpr uint32_t kHandlerFloor = 0x80000000u;

typedef void (*SIG_HANDLER)(uint32_t dwParam);

}  // namespace

// Runs, in the calling thread and in ascending signal order, the handler of
// every pending signal whose handler is valid. Internal: the kernel decides
// when it runs.
extern "C" int user_signal_handling(R3_EXPORT* pR3Exp) {
  if (pR3Exp == nullptr) return -1;
  uint32_t dwUArea = pR3Exp->dwUAreaAddr;
  if (dwUArea == 0) return -1;
  // The table sits at an odd offset of a packed record: reach its words
  // through plain addresses rather than references to packed members.
  uint32_t dwTbl = dwUArea + offsetof(UAREA, SigTbl);
  volatile uint32_t* pBits = reinterpret_cast<volatile uint32_t*>(dwTbl + offsetof(SIG_TBL, dwSigBits));
  volatile uint32_t* pHandler = reinterpret_cast<volatile uint32_t*>(dwTbl + offsetof(SIG_TBL, pHandler));
  volatile uint32_t* pParam = reinterpret_cast<volatile uint32_t*>(dwTbl + offsetof(SIG_TBL, dwSigParam));
  for (int n = 0; n < kSignals; ++n) {
    uint32_t dwMask = 1u << n;
    // Read afresh: a handler that ran just now, another thread or the kernel
    // may have set bits since.
    if ((*pBits & dwMask) == 0) continue;
    uint32_t dwHandler = pHandler[n];
    if (dwHandler == 0 || (dwHandler & kHandlerFloor) == 0) continue;  // stays pending
    reinterpret_cast<SIG_HANDLER>(dwHandler)(pParam[n]);
    // One locked read-modify-write on the word as it is now, so that bits
    // set by others meanwhile survive the acknowledgement.
    asm volatile("lock xorl %1, %0" : "+m"(*pBits) : "r"(dwMask) : "memory", "cc");
  }
  return 0;
}

extern "C" int pause() { return kcall50<SCTYPE_PAUSE>(0u); }
