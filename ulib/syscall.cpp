// Gate 0x50's two C-level steps: build the record, issue the gate.
#include "kcall.h"

extern "C" int sys_call(SC_PARAM* pSC) {
  int50_gate(pSC);
  return pSC->nResult;
}

extern "C" int system_call(int nType, uint32_t dwParam) {
  // Cleared first so that a kernel that writes no result yields 0.
  SC_PARAM sc = {};
  sc.nType = nType;
  sc.dwParam = dwParam;
  return sys_call(&sc);
}
