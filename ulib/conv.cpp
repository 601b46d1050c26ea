// Number conversion, the 64-bit shift, real-mode addresses and port access.
//
// The two parsers never stop before the NUL: every character that is not a
// digit of their base is passed over, so "0x1F" reads as 31 and "-12" as 12,
// and the value wraps modulo 2^32 (only the last eight hex digits count).
#include "ulib.h"

extern "C" {
uint32_t dwHexValue(char* pS);
uint32_t dwDecValue(char* pS);
void i64_shr(uint32_t* pLDW, int nC);                // internal
uint32_t segoffset_to_offset32(uint32_t dwSegOffs);  // internal
void kinpd(uint32_t dwPort, uint32_t* pD);
void koutpd(uint32_t dwPort, uint32_t dwX);
void koutpw(uint32_t dwPort, uint16_t wX);
}

extern "C" uint32_t dwHexValue(char* pS) {
  uint32_t dwValue = 0;
  uppercase(pS);  // the caller sees its string upper-cased, digits or not
  for (const char* p = pS; *p; ++p) {
    char c = *p;  // signed: bytes of 0x80 and above are no digits
    if (c >= 'A' && c <= 'F')
      dwValue = dwValue * 16 + static_cast<uint32_t>(c - 55);
    else if (c >= '0' && c <= '9')
      dwValue = dwValue * 16 + static_cast<uint32_t>(c - 48);
  }
  return dwValue;
}

extern "C" uint32_t dwDecValue(char* pS) {
  uint32_t dwValue = 0;
  uppercase(pS);
  for (const char* p = pS; *p; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') dwValue = dwValue * 10 + static_cast<uint32_t>(c - 48);
  }
  return dwValue;
}

// The value is two little-endian words in memory, shifted as one unsigned
// 64-bit number. Counts of 64 and more empty it, so they stop early rather
// than shifting zeros billions of times.
extern "C" void i64_shr(uint32_t* pLDW, int nC) {
  uint32_t dwLow = pLDW[0], dwHigh = pLDW[1];
  for (int n = 0; n < nC && n < 64; ++n) {
    dwLow >>= 1;
    if (dwHigh & 1) dwLow |= 0x80000000u;
    dwHigh >>= 1;
  }
  pLDW[0] = dwLow;
  pLDW[1] = dwHigh;
}

// A real-mode far pointer as stored in memory: offset in the low half,
// segment in the high half. No wrap at 1 MiB (FFFF:FFFF gives 0x10FFEF).
extern "C" uint32_t segoffset_to_offset32(uint32_t dwSegOffs) {
  return (dwSegOffs >> 16) * 16 + (dwSegOffs & 0xFFFF);
}

// One I/O instruction each, with no check: the kernel decides which ports a
// program may touch, and the processor refuses the rest.
extern "C" void kinpd(uint32_t dwPort, uint32_t* pD) {
  uint32_t dwX;
  asm volatile("inl %w1, %0" : "=a"(dwX) : "Nd"(static_cast<uint16_t>(dwPort)));
  *pD = dwX;
}

extern "C" void koutpd(uint32_t dwPort, uint32_t dwX) {
  asm volatile("outl %0, %w1" : : "a"(dwX), "Nd"(static_cast<uint16_t>(dwPort)));
}

extern "C" void koutpw(uint32_t dwPort, uint16_t wX) {
  asm volatile("outw %0, %w1" : : "a"(wX), "Nd"(static_cast<uint16_t>(dwPort)));
}
