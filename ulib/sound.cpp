// Sound devices: thin wrappers over one kernel call each, the device and its
// buffers being the kernel's. snd_set_param's sample size and channel count
// are 16-bit values: only their low 16 bits reach the kernel, zero-extended.
#include "ulib.h"

extern "C" {

int snd_open(int nIndex, uint32_t dwEventHandle) { return kcall52<SCTYPE_SND_OPEN>(nIndex, dwEventHandle); }
int snd_close(uint32_t dwHandle) { return kcall52<SCTYPE_SND_CLOSE>(dwHandle); }
int snd_write(uint32_t dwHandle, const void* pBuff, int nSize) {
  return kcall52<SCTYPE_SND_WRITE>(dwHandle, pBuff, nSize);
}
int snd_pause(uint32_t dwHandle) { return kcall52<SCTYPE_SND_PAUSE>(dwHandle); }
int snd_clear(uint32_t dwHandle) { return kcall52<SCTYPE_SND_CLEAR>(dwHandle); }
int snd_seek(uint32_t dwHandle, uint32_t dwOffset) { return kcall52<SCTYPE_SND_SEEK>(dwHandle, dwOffset); }
int snd_enum(char* pDeviceName, int nIndex) { return kcall52<SCTYPE_SND_ENUM>(pDeviceName, nIndex); }

// The caller's stack slots of the two 16-bit parameters may carry anything
// above bit 15; the mask on the full words makes sure none of it travels.
int snd_set_param(uint32_t dwHandle, uint32_t dwSampleRate, uint32_t wSampleSize, uint32_t wChannel,
                  uint32_t dwTotalSampleCount) {
  return kcall52<SCTYPE_SND_SET_PARAM>(dwHandle, dwSampleRate, wSampleSize & 0xFFFFu, wChannel & 0xFFFFu,
                                       dwTotalSampleCount);
}

}  // extern "C"
