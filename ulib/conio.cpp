// The console: thin wrappers over the screen, keyboard and clock calls, the
// single-line editor behind input_str and input_pass, and kbgets, which takes
// one text line out of a byte buffer.
#include <quoll/console.h>

#include "ulib.h"

extern "C" {
int direct_disp_str(int nX, int nY, const char* pS);
int insert_char(char* pS, int nI, int nChar);
int delete_char(char* pS, int nI);
int print_star(int nLength);
int internal_input_str(char* pStr, int nSize, int nFlag);
int kbgets(const char* pBuff, int nBuffSize, int nReadOffset, char* pStr, int nStrSize);
}

namespace {

// Scratch arrays of the editor and print_star: a visible part or a row of
// stars and its NUL.
constexpr int kScratch = 260;
// The screen is 80 columns wide; the edited text may use every column but
// the last, where the cursor stands after a full line.
constexpr int kLastColumn = 79;

enum : int {
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyEnter = 13,
  kKeyEsc = 27,
  kKeyHome = 0xA1,
  kKeyDelete = 0xA3,
  kKeyEnd = 0xA4,
  kKeyLeft = 0xA6,
  kKeyRight = 0xA7,
  kKeyUp = 0xA8,
  kKeyDown = 0xA9,
};

}  // namespace

// ----------------------------------------------------------- the screen

extern "C" int is_gui_mode() { return kcall52<SCTYPE_IS_GUI_MODE>(); }

extern "C" int set_xy(int nX, int nY) { return kcall52<SCTYPE_SET_XY>(nX, nY); }

extern "C" int get_xy(int* pX, int* pY) { return kcall52<SCTYPE_GET_XY>(pX, pY); }

// Nothing to show is no reason to ask the kernel.
extern "C" int direct_disp_str(int nX, int nY, const char* pS) {
  if (pS == nullptr || *pS == 0) return 0;
  return kcall52<SCTYPE_DIRECT_DISP_STR>(nX, nY, pS);
}

// The editor erases before every redraw and has nothing to do with a
// refusal, so the answer is always 0.
extern "C" int del_line(int nX, int nY) {
  kcall52<SCTYPE_DEL_LINE>(nX, nY);
  return 0;
}

// --------------------------------------------------- keyboard and clock

extern "C" int getch() { return kcall50<SCTYPE_GETCH>(0u); }

extern "C" int getch_ex(int* pCtrlKey) { return kcall52<SCTYPE_GETCH_EX>(pCtrlKey); }

extern "C" int kbhit() { return kcall52<SCTYPE_KBHIT>(); }

extern "C" int get_time(SYS_TIME* pT) { return kcall52<SCTYPE_GET_TIME>(pT); }

// --------------------------------------------------------------- editor

// Makes room at nI for the character; at or past the end of the string it
// goes at nI with a new NUL after it.
extern "C" int insert_char(char* pS, int nI, int nChar) {
  if (nI < 0) return nI + 1;
  int nLen = strlen(pS);
  if (nI >= nLen) {
    pS[nI] = static_cast<char>(nChar);
    pS[nI + 1] = 0;
  } else {
    for (int i = nLen; i >= nI; --i) pS[i + 1] = pS[i];
    pS[nI] = static_cast<char>(nChar);
  }
  return nI + 1;
}

extern "C" int delete_char(char* pS, int nI) {
  if (nI < 0 || pS[nI] == 0) return 0;
  for (int i = nI; pS[i] != 0; ++i) pS[i] = pS[i + 1];
  return 0;
}

extern "C" int print_star(int nLength) {
  char szT[kScratch];
  if (nLength < 0) nLength = 0;
  if (nLength > kScratch - 1) nLength = kScratch - 1;
  for (int i = 0; i < nLength; ++i) szT[i] = '*';
  szT[nLength] = 0;
  printf(szT);
  return 0;
}

// Edits pStr in place on the screen row of the cursor, from the cursor's
// column on, until Enter. The whole visible part is redrawn before every
// key: cursor to the start of the line, the row erased, the visible text
// (or as many stars) written, the cursor put at the insertion point.
extern "C" int internal_input_str(char* pStr, int nSize, int nFlag) {
  char szT[kScratch];
  int nX = 0, nY = 0;
  get_xy(&nX, &nY);
  int nIPos = strlen(pStr);
  int nLineSize = kLastColumn - nX;
  // A start beyond the last column leaves no room: the line is edited
  // unseen. A start left of column 0 (no kernel reports one) must not make
  // the visible part outgrow szT.
  if (nLineSize < 0) nLineSize = 0;
  if (nLineSize > kScratch - 1) nLineSize = kScratch - 1;
  int nDispX = 0;
  for (;;) {
    int nLength = strlen(pStr);
    if (nLength <= nLineSize) {
      nDispX = 0;
    } else {
      nDispX = nLength - nLineSize;
      if (nIPos < nDispX) nDispX = nIPos;
    }
    set_xy(nX, nY);
    del_line(nX, nY);
    const char* pVisible = pStr + nDispX;
    if (nLength - nDispX > nLineSize) {
      for (int i = 0; i < nLineSize; ++i) szT[i] = pVisible[i];
      szT[nLineSize] = 0;
      pVisible = szT;
    }
    // Straight to the kernel: the text is shown as typed, a % included.
    if (nFlag == 0)
      kcall52<SCTYPE_PRINTF>(pVisible);
    else
      print_star(strlen(pVisible));
    set_xy(nX + (nIPos - nDispX), nY);

    int nChar = getch();
    switch (nChar) {
      case kKeyEnter:
        return 0;
      case kKeyBackspace:
        if (nIPos > 0) {
          delete_char(pStr, nIPos - 1);
          --nIPos;
        }
        break;
      case kKeyEsc:
        pStr[0] = 0;
        nIPos = 0;
        nDispX = 0;
        break;
      case kKeyHome:
        nIPos = 0;
        break;
      case kKeyDelete:
        delete_char(pStr, nIPos);
        break;
      case kKeyEnd:
        nIPos = nLength;
        break;
      case kKeyLeft:
        if (nIPos > 0) --nIPos;
        break;
      case kKeyRight:
        if (nIPos < nLength) ++nIPos;
        break;
      case kKeyUp:
      case kKeyDown:
        break;
      default:
        if (nChar == kKeyTab) nChar = ' ';
        // A code without a character in its low byte would insert the
        // string's end; such a key is ignored.
        if ((nChar & 0xFF) == 0) break;
        if (nLength < nSize) nIPos = insert_char(pStr, nIPos, nChar);
        break;
    }
  }
}

extern "C" int input_str(char* pStr, int nSize) { return internal_input_str(pStr, nSize, 0); }

extern "C" int input_pass(char* pStr, int nSize) { return internal_input_str(pStr, nSize, 1); }

// ------------------------------------------------------------- kbgets

// Copies bytes from nReadOffset into pStr up to a CR (consumed, with an LF
// right after it) or until pStr is full; a full line leaves its rest for
// the next call. Returns the offset of the first byte not consumed.
extern "C" int kbgets(const char* pBuff, int nBuffSize, int nReadOffset, char* pStr, int nStrSize) {
  // Room for less than one character and its NUL takes nothing.
  if (nStrSize < 2) {
    if (nStrSize == 1) pStr[0] = 0;
    return nReadOffset;
  }
  pStr[0] = 0;
  if (nReadOffset < 0) return nReadOffset;
  int nOffset = nReadOffset;
  int nCount = 0;
  while (nOffset < nBuffSize) {
    char ch = pBuff[nOffset];
    if (ch == 13) {
      ++nOffset;
      if (nOffset < nBuffSize && pBuff[nOffset] == 10) ++nOffset;
      break;
    }
    pStr[nCount++] = ch;
    pStr[nCount] = 0;
    ++nOffset;
    if (nCount + 1 >= nStrSize) break;
  }
  return nOffset;
}
