// The formatting engine behind sprintf and printf.
//
// The directive language is small: %, then optionally "-", then optionally
// "0", then width digits, then one conversion character. There is no
// precision, no length modifier and no "+", " " or "#" flag. Every directive
// takes one 32-bit argument slot, whatever its conversion (an unrecognised
// one shows its own character); only "%%" takes none. The width is a
// maximum as well as a minimum, a minus sign goes before the padding, and a
// left-justified field is padded with the pad character, "0" included.
#include "ulib.h"

namespace {

// printf's text goes to the kernel in pieces of at most this many
// characters, each NUL-terminated in its 1024-byte buffer.
constexpr int kPrintPiece = 1023;

// Where the engine's characters go. MemOut is the caller's buffer, unchecked
// (sprintf relies on the caller's room); PieceOut is printf's stack buffer,
// handed to the kernel whenever it fills up so that nothing is lost.
// room() says whether put_plain may store without a check.
//
// A plain run is copied without a branch a character: stage() stores the
// character where the next one goes and advance() keeps it or not. A staged
// character not kept is always overwritten later (by the next character,
// the NUL or a piece's end), so it is never seen. clean() says whether the
// usual end, end_clean(), may stand for end().
struct MemOut {
  char* p;
  bool room() const { return true; }
  bool clean() const { return true; }
  void stage(char c) { *p = c; }
  void advance(uint32_t bKeep) { p += bKeep; }
  void put(char c) { *p++ = c; }
  void end() { *p = 0; }
  void end_clean() { end(); }
};

struct PieceOut {
  char szT[kPrintPiece + 1];
  int n = 0;
  int nResult = 0;
  bool bFailed = false;

  // After a failure nothing more goes to the kernel: the piece is dropped.
  void flush() {
    if (bFailed) n = 0;
    else end_clean();
  }
  // A flush once nothing has failed.
  void end_clean() {
    szT[n] = 0;
    n = 0;
    int r = kcall52<SCTYPE_PRINTF>(szT);
    // The first negative result, or the sum; chosen without a branch (see
    // format's plain run).
    int nFail = r >> 31;
    bFailed = nFail != 0;
    nResult = (r & nFail) | ((nResult + r) & ~nFail);
  }
  bool room() const { return n != kPrintPiece; }
  bool clean() const { return !bFailed; }
  void stage(char c) { szT[n] = c; }  // szT[kPrintPiece] is the NUL's own place
  void advance(uint32_t bKeep) { n += static_cast<int>(bKeep); }
  void put(char c) {
    if (n == kPrintPiece) flush();
    szT[n++] = c;
  }
  void end() { flush(); }
};

const char kNull[] = "(null)";

template <typename Out>
unsigned format(Out& out, const char* fmt, const uint32_t* argptr) {
  unsigned total = 0;
  char numstk[33];
  for (;;) {
    // A run of plain characters, one branch a character: every process
    // prints (the library's banner at the least), and on the emulated
    // processor each branch taken or not starts a piece of code of its own
    // to translate. The empty asm keeps the compiler from testing the three
    // conditions one by one. The loop tests at its end, so that the code
    // before it and its first round are one piece: a loop entered by
    // falling into it is translated twice, once with that code and once
    // from its top, and a test at its top would be a third piece.
    char c = *fmt;
    uint32_t bPlain;
    do {
      out.stage(c);
      bPlain = (c != 0) & (c != '%') & out.room();
      asm("" : "+r"(bPlain));
      out.advance(bPlain);
      total += bPlain;
      fmt += bPlain;
      c = *fmt;
    } while (bPlain);
    ++fmt;
    // The usual end, the format's NUL with nothing failed, in one test.
    uint32_t bEnd = (c == 0) & out.clean();
    asm("" : "+r"(bEnd));
    if (__builtin_expect(bEnd, 1)) {
      out.end_clean();
      return total;
    }
    if (c == 0) break;
    if (c != '%') {  // a full piece: put hands it to the kernel first
      out.put(c);
      ++total;
      continue;
    }
    c = *fmt++;
    if (c == '%') {
      out.put('%');
      ++total;
      continue;
    }
    char* ptr = &numstk[32];
    *ptr = 0;
    int justify = 0, minus = 0;
    char zero = ' ';
    uint32_t width = 0, base = 0;
    if (c == '-') {
      justify = 1;
      c = *fmt++;
    }
    if (c == '0') zero = '0';
    while (nIsDigit(c)) {
      width = width * 10 + static_cast<uint32_t>(c - '0');
      c = *fmt++;
    }
    // A format cut inside a directive: the cut directive writes nothing and
    // the format's NUL ends the text.
    if (c == 0) break;
    uint32_t slot = *argptr++;
    switch (c) {
      case 'd':
        base = 10;
        if (slot & 0x80000000u) {
          slot = 0u - slot;
          minus = 1;
        }
        break;
      case 'u': base = 10; break;
      case 'x':
      case 'X': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      case 'c': *--ptr = static_cast<char>(slot); break;
      case 's':
        // A null string shows as "(null)" rather than faulting.
        ptr = slot ? reinterpret_cast<char*>(slot) : const_cast<char*>(kNull);
        break;
      default: *--ptr = c; break;
    }
    if (base != 0) {
      do {
        char d = static_cast<char>('0' + slot % base);
        if (d > '9') d = static_cast<char>(d + 7);
        *--ptr = d;
        slot /= base;
      } while (slot != 0);
    }
    if (minus) {
      out.put('-');
      ++total;
      if (width) --width;
    }
    if (width && !justify) {
      // Counted only as far as the width: a longer text is cut anyway.
      uint32_t len = 0;
      while (len < width && ptr[len] != 0) ++len;
      for (; len < width; ++len) {
        out.put(zero);
        ++total;
      }
    }
    uint32_t n = 0;
    while (*ptr != 0 && (!width || n < width)) {
      out.put(*ptr++);
      ++n;
      ++total;
    }
    if (width && justify) {
      for (; n < width; ++n) {
        out.put(zero);
        ++total;
      }
    }
  }
  out.end();
  return total;
}

}  // namespace

extern "C" int nIsDigit(char ch) {
  signed char c = static_cast<signed char>(ch);
  return c >= '0' && c <= '9' ? 1 : 0;
}

extern "C" unsigned _ffmt(char* outptr, const char* fmt, const uint32_t* argptr) {
  MemOut out{outptr};
  return format(out, fmt, argptr);
}

// On i386 a va_list is the address of the first 32-bit argument slot.
static_assert(sizeof(va_list) == sizeof(uint32_t*));

extern "C" int vsprintf(char* buffer, const char* format, va_list argptr) {
  return static_cast<int>(_ffmt(buffer, format, reinterpret_cast<const uint32_t*>(argptr)));
}

extern "C" int sprintf(char* pS, const char* pFmt, ...) {
  va_list ap;
  va_start(ap, pFmt);
  int n = vsprintf(pS, pFmt, ap);
  va_end(ap);
  return n;
}

// A text of up to 1023 characters reaches the kernel in one call, whose
// result is returned unchanged. A longer one goes in several calls of at
// most 1023 characters; the result is the sum of theirs, or the first
// negative one, after which the rest of the text is dropped.
extern "C" int printf(const char* pFormat, ...) {
  va_list ap;
  va_start(ap, pFormat);
  PieceOut out;
  format(out, pFormat, reinterpret_cast<const uint32_t*>(ap));
  va_end(ap);
  return out.nResult;
}
