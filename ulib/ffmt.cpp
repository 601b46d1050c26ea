// Console output. The text is handed to the kernel as it stands; the
// formatting engine behind printf arrives with the rest of the C library.
#include "ulib.h"

extern "C" int printf(const char* pFormat, ...) {
  return kcall52<SCTYPE_PRINTF>(pFormat);
}
