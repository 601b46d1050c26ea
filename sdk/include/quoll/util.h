/* Number conversion and I/O ports. Included by <quoll.h>. */
#ifndef QUOLL_UTIL_H
#define QUOLL_UTIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Both parsers upper-case pS in place, then read every digit of their base
 * from left to right and pass over every other character (a "0x" prefix, a
 * minus sign, spaces). The value wraps modulo 2^32; text without digits
 * gives 0. */
uint32_t dwHexValue(char* pS);
uint32_t dwDecValue(char* pS);

/* One I/O instruction each (32-bit input, 32-bit output, 16-bit output) on
 * the port in the low 16 bits of dwPort. They work only on ports the kernel
 * has opened to the program; any other port ends the program with a fault. */
void kinpd(uint32_t dwPort, uint32_t* pD);
void koutpd(uint32_t dwPort, uint32_t dwX);
void koutpw(uint32_t dwPort, uint16_t wX);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_UTIL_H */
