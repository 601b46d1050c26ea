// The environment block of a process: name=value strings packed one after
// another in one 1024-byte heap buffer of the user area, ended by an empty
// string. Names are matched byte for byte; the most recently set name is
// always the last string.
#include "uarea.h"
#include "ulib.h"

namespace {
constexpr int kEnvStrMax = kPathMax - 1;  // composed in a path-sized buffer

// Whether the string begins with the name followed at once by "=": the
// name PATH does not find PATHEXT=x.
bool names(const char* pEnvStr, const char* pName) {
  int i = 0;
  while (pName[i] != '\0') {
    if (pEnvStr[i] != pName[i]) return false;
    ++i;
  }
  return pEnvStr[i] == '=';
}
}  // namespace

// The buffer's set-up and release are the start-up's and exit's (uarea.h).
extern "C" int init_env_buff(ENV_BUFF* pEnv) { return uarea::set_up_env_buff(pEnv); }

extern "C" int close_env_buff(ENV_BUFF* pEnv) {
  uarea::close_env_buff(pEnv);
  return 0;
}

// Null without a user area, and after teardown or a failed set-up (no
// buffer): every call on the block then fails or does nothing.
extern "C" ENV_BUFF* get_proc_env() {
  UAREA* pU = get_uarea();
  if (pU == nullptr || pU->EnvBuff.pBuff == nullptr) return nullptr;
  return &pU->EnvBuff;
}

// The offset of the name's string, its value copied to pStr (260 bytes
// always suffice) when given; -1 and an empty value when the name is absent.
extern "C" int get_env_str(const char* pName, char* pStr) {
  if (pStr != nullptr) pStr[0] = '\0';
  ENV_BUFF* pEnv = get_proc_env();
  if (pEnv == nullptr) return -1;
  int32_t nOff = 0;
  while (nOff < pEnv->nUsedSize) {
    const char* pS = pEnv->pBuff + nOff;
    if (pS[0] == '\0') return -1;
    if (names(pS, pName)) {
      if (pStr != nullptr) strcpy(pStr, pS + strlen(pName) + 1);
      return nOff;
    }
    nOff += strlen(pS) + 1;
  }
  return -1;
}

// Appends name=value, or replaces the name's string by moving the later
// strings down over it and appending the new one. Refused, with the block
// unchanged, when the string would be longer than 259 characters or the
// block would not fit the buffer. There is no removal: an empty value keeps
// "name=".
extern "C" int set_env_str(const char* pName, const char* pStr) {
  ENV_BUFF* pEnv = get_proc_env();
  if (pEnv == nullptr) return -1;
  int nOld = get_env_str(pName, nullptr);

  // Measured before composing, so that a long name or value never runs
  // past the composition buffer.
  int nNameLen = strlen(pName), nValueLen = strlen(pStr);
  if (nNameLen > kEnvStrMax || nValueLen > kEnvStrMax - 1 - nNameLen) return -1;
  char szT[kPathMax];
  sprintf(szT, "%s=%s", pName, pStr);
  int nLen = strlen(szT);

  char* pBuff = pEnv->pBuff;
  int nOldLen = nOld >= 0 ? strlen(pBuff + nOld) : 0;
  int32_t nNewUsed = pEnv->nUsedSize - (nOld >= 0 ? nOldLen + 1 : 0) + nLen + 1;
  if (nNewUsed + 1 > pEnv->nBuffSize) return -1;

  int32_t nWrite = pEnv->nUsedSize;
  if (nOld >= 0) {
    // One string at a time, in order, so the block stays packed.
    nWrite = nOld;
    int32_t nRead = nOld + nOldLen + 1;
    while (nRead < pEnv->nUsedSize && pBuff[nRead] != '\0') {
      do {
        pBuff[nWrite++] = pBuff[nRead];
      } while (pBuff[nRead++] != '\0');
    }
  }
  memcpy(pBuff + nWrite, szT, nLen + 1);
  pEnv->nUsedSize = nNewUsed;
  pBuff[nNewUsed] = '\0';
  return 0;
}

extern "C" void disp_env_str() {
  ENV_BUFF* pEnv = get_proc_env();
  if (pEnv == nullptr) return;
  int32_t nOff = 0;
  while (nOff < pEnv->nUsedSize) {
    const char* pS = pEnv->pBuff + nOff;
    if (pS[0] == '\0') return;
    printf("%s\n", pS);
    nOff += strlen(pS) + 1;
  }
}
