// Signal delivery. The signal table at the end of the user area is shared
// with the kernel, which sets pending bits in it at any time; the library
// runs the handlers of pending signals and clears the bit of each signal it
// delivered.
#include "ulib.h"
#include "uarea.h"

namespace {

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
  volatile uint32_t* pBits = reinterpret_cast<volatile uint32_t*>(dwUArea + UAREA_SIG_BITS);
  volatile uint32_t* pHandler = reinterpret_cast<volatile uint32_t*>(dwUArea + UAREA_SIG_HANDLER(0));
  volatile uint32_t* pParam = reinterpret_cast<volatile uint32_t*>(dwUArea + UAREA_SIG_PARAM(0));
  for (int n = 0; n < kSignals; ++n) {
    uint32_t dwMask = 1u << n;
    // Read afresh: a handler that ran just now, another thread or the kernel
    // may have set bits since.
    if ((*pBits & dwMask) == 0) continue;
    uint32_t dwHandler = pHandler[n];
    if (!sig_handler_valid(dwHandler)) continue;  // stays pending
    reinterpret_cast<SIG_HANDLER>(dwHandler)(pParam[n]);
    // One locked read-modify-write on the word as it is now, so that bits
    // set by others meanwhile survive the acknowledgement.
    asm volatile("lock xorl %1, %0" : "+m"(*pBits) : "r"(dwMask) : "memory", "cc");
  }
  return 0;
}

extern "C" int pause() { return kcall50<SCTYPE_PAUSE>(0u); }
