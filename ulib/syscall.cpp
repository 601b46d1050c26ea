// Gate 0x50 for a record the caller built.
#include "kcall.h"

extern "C" int sys_call(SC_PARAM* pSC) {
  int50_gate(pSC);
  return pSC->nResult;
}

// system_call, which builds the record itself, is in gates.S.
