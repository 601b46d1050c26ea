/* calc: a recursive-descent evaluator over doubles (see calc.h).
 *
 *   expr   = term { ("+" | "-") term }
 *   term   = unary { ("*" | "/" | "%") unary }
 *   unary  = "-" unary | "+" unary | power
 *   power  = primary [ "^" unary ]
 *   primary = number | name | name "(" expr ")" | "(" expr ")"
 *
 * The math library's log is base 2; ln and exp are built on it. */
#include <quoll.h>

#include "calc.h"

/* One PARSER lives on calc_eval's stack and is shared by pointer through the whole recursion. nPos
   is the index of the next unread character, and it never moves past the closing NUL. */
typedef struct {
  const char* pS;
  int nPos;
  int nFailed;
  char* pError;
} PARSER;

static const double kLn2 = 0.69314718055994530942;
static const double kPi = 3.14159265358979323846;
static const double kE = 2.71828182845904523536;

/* Only the first error is kept, since later calls made while the recursion unwinds must not
   overwrite its text. The column is taken from nPos, so a caller that blames an earlier character
   moves nPos back first. */
static void fail(PARSER* p, const char* pWhat) {
  if (p->nFailed) return;
  p->nFailed = 1;
  char c = p->pS[p->nPos];
  if (c == 0)
    sprintf(p->pError, "%s at the end", pWhat);
  else
    sprintf(p->pError, "%s at column %d ('%c')", pWhat, p->nPos + 1, c);
}

static void skip(PARSER* p) {
  while (isspace(p->pS[p->nPos])) p->nPos++;
}

static int is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

/* The grammar is circular: primary calls expr for brackets, and power calls unary for its
   exponent. */
static double expr(PARSER* p);
static double unary(PARSER* p);
static double power(PARSER* p);

static double number(PARSER* p) {
  double v = 0;
  int nDigits = 0;
  while (isdigit(p->pS[p->nPos])) {
    v = v * 10 + (p->pS[p->nPos++] - '0');
    nDigits++;
  }
  if (p->pS[p->nPos] == '.') {
    p->nPos++;
    /* f is the weight of the next decimal: "12.5" has v = 12 here, then adds 0.1 * 5. */
    double f = 0.1;
    while (isdigit(p->pS[p->nPos])) {
      v += f * (p->pS[p->nPos++] - '0');
      f /= 10;
      nDigits++;
    }
  }
  /* A lone "." gets here, because primary sends a point as well as a digit to this function. */
  if (nDigits == 0) {
    fail(p, "a number expected");
    return 0;
  }
  char c = p->pS[p->nPos];
  if (c == 'e' || c == 'E') {
    int nAt = p->nPos++, nSign = 1, nExp = 0, nExpDigits = 0;
    if (p->pS[p->nPos] == '-' || p->pS[p->nPos] == '+') nSign = p->pS[p->nPos++] == '-' ? -1 : 1;
    /* The bound keeps nExp from overflowing: at most 9999 can take one more digit, giving 99999. */
    while (isdigit(p->pS[p->nPos]) && nExp < 10000) {
      nExp = nExp * 10 + (p->pS[p->nPos++] - '0');
      nExpDigits++;
    }
    if (nExpDigits == 0) {
      p->nPos = nAt; /* "2e" is 2 times the constant e: leave it to the caller */
      return v;
    }
    double m = 1;
    /* The second condition ends the loop near 1e308, so an exponent of 99999 costs about 308
       rounds. */
    for (int i = 0; i < nExp && m < 1e308; i++) m *= 10;
    v = nSign > 0 ? v * m : v / m;
  }
  return v;
}

/* The argument and its ")" are already consumed, so an unknown function moves nPos back to nStart:
   "foo(2)" is reported at column 1. */
static double call(PARSER* p, const char* pName, int nStart, double x) {
  if (strcmp(pName, "sqrt") == 0) return sqrt(x);
  if (strcmp(pName, "sin") == 0) return sin(x);
  if (strcmp(pName, "cos") == 0) return cos(x);
  if (strcmp(pName, "tan") == 0) return tan(x);
  if (strcmp(pName, "log2") == 0) return log(x);
  /* Changes the base: log(8) is 3, and 3 * 0.693 gives ln 8 = 2.079. */
  if (strcmp(pName, "ln") == 0) return log(x) * kLn2;
  if (strcmp(pName, "exp") == 0) return pow(kE, x);
  if (strcmp(pName, "floor") == 0) return floor(x);
  if (strcmp(pName, "ceil") == 0) return ceil(x);
  if (strcmp(pName, "abs") == 0) return x < 0 ? -x : x;
  p->nPos = nStart;
  fail(p, "unknown function");
  return 0;
}

static double primary(PARSER* p) {
  skip(p);
  char c = p->pS[p->nPos];
  if (c == '(') {
    p->nPos++;
    double v = expr(p);
    skip(p);
    if (p->pS[p->nPos] != ')') fail(p, "')' expected");
    else p->nPos++;
    return v;
  }
  if (isdigit(c) || c == '.') return number(p);
  if (is_alpha(c)) {
    char szName[16];
    int nStart = p->nPos, n = 0;
    while (is_alpha(p->pS[p->nPos]) || isdigit(p->pS[p->nPos])) {
      /* A longer name is cut to 15 characters but consumed whole. The cut form matches nothing, as
         the known names have at most 5. */
      if (n < 15) szName[n++] = p->pS[p->nPos];
      p->nPos++;
    }
    szName[n] = 0;
    skip(p);
    if (p->pS[p->nPos] == '(') {
      p->nPos++;
      double x = expr(p);
      skip(p);
      if (p->pS[p->nPos] != ')') {
        fail(p, "')' expected");
        return 0;
      }
      p->nPos++;
      return call(p, szName, nStart, x);
    }
    if (strcmp(szName, "pi") == 0) return kPi;
    if (strcmp(szName, "e") == 0) return kE;
    p->nPos = nStart;
    fail(p, "unknown name");
    return 0;
  }
  fail(p, "a value expected");
  return 0;
}

/* The sign applies to a whole power, so -2^2 is -(2^2) = -4. Repeated signs recurse: --3 is 3. */
static double unary(PARSER* p) {
  skip(p);
  if (p->pS[p->nPos] == '-') {
    p->nPos++;
    return -unary(p);
  }
  if (p->pS[p->nPos] == '+') {
    p->nPos++;
    return unary(p);
  }
  return power(p);
}

static double power(PARSER* p) {
  double v = primary(p);
  skip(p);
  if (!p->nFailed && p->pS[p->nPos] == '^') {
    p->nPos++;
    /* Reading the exponent with unary groups powers to the right, so 2^3^2 is 2^9 = 512, and also
       allows 2^-1 = 0.5. */
    double y = unary(p);
    if (y == 0) return 1;
    /* pow gives 0 for results that are not finite; whole powers of a
     * negative base are worked out by hand. */
    if (v < 0 && floor(y) == y && y <= 1024 && y >= -1024) {
      /* The limit of 1024 on y bounds this loop. For (-2)^-3 it runs three times to r = -8, and
         the result is 1 / -8 = -0.125. */
      double r = 1;
      for (int i = 0; i < (y < 0 ? -y : y); i++) r *= v;
      return y < 0 ? 1 / r : r;
    }
    return pow(v, y);
  }
  return v;
}

static double term(PARSER* p) {
  double v = unary(p);
  for (;;) {
    skip(p);
    char c = p->pS[p->nPos];
    if (p->nFailed || (c != '*' && c != '/' && c != '%')) return v;
    /* The operator's position is kept so that a zero divisor is reported there: "1/0" names column
       2. */
    int nAt = p->nPos++;
    double r = unary(p);
    if (p->nFailed) return 0;
    if (c == '*') {
      v *= r;
    } else if (r == 0) {
      p->nPos = nAt;
      fail(p, "division by zero");
      return 0;
    } else if (c == '/') {
      v /= r;
    } else {
      double q = v / r;
      /* The quotient is cut towards zero, so the remainder takes the sign of the left side: -7 % 3
         has q = -2 and gives -7 + 6 = -1. */
      q = q < 0 ? ceil(q) : floor(q);
      v -= q * r;
    }
  }
}

/* Folding each term into v at once groups to the left: 10 - 4 - 3 is 6 - 3 = 3. */
static double expr(PARSER* p) {
  double v = term(p);
  for (;;) {
    skip(p);
    char c = p->pS[p->nPos];
    if (p->nFailed || (c != '+' && c != '-')) return v;
    p->nPos++;
    double r = term(p);
    v = c == '+' ? v + r : v - r;
  }
}

int calc_eval(const char* pExpr, double* pResult, char* pError) {
  PARSER p = {pExpr, 0, 0, pError};
  pError[0] = 0;
  skip(&p);
  if (pExpr[p.nPos] == 0) {
    strcpy(pError, "no expression");
    return 1;
  }
  double v = expr(&p);
  skip(&p);
  /* expr stops at the first character it cannot use. Without this check "2 3" would pass as 2. */
  if (!p.nFailed && pExpr[p.nPos] != 0) fail(&p, "unexpected character");
  if (p.nFailed) return 1;
  *pResult = v;
  return 0;
}

/* Digits of a non-negative whole number below 2^63. */
static char* put_whole(char* pOut, long long v) {
  /* A value below 2^63 has at most 19 digits. They come out lowest first and are copied back in
     reverse; the caller adds the NUL. */
  char szT[24];
  int n = 0;
  do {
    szT[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *pOut++ = szT[--n];
  return pOut;
}

void calc_format(double x, char* pOut) {
  /* NaN is the only value that differs from itself. */
  if (x != x) {
    strcpy(pOut, "nan");
    return;
  }
  char* pStart = pOut;
  if (x < 0) {
    *pOut++ = '-';
    x = -x;
  }
  /* Infinity must leave before the scaling loop below, because dividing it by 10 never brings it
     under 10. */
  if (x == huge_val()) {
    strcpy(pOut, "inf");
    return;
  }
  if (x >= 1e15) {
    /* Scientific: ten significant digits. */
    int nExp = 0;
    while (x >= 10) {
      x /= 10;
      nExp++;
    }
    long long m = (long long)(x * 1e9 + 0.5);
    /* Rounding can carry into an eleventh digit: 9.99999999996 becomes 10000000000, which is
       brought back to 1000000000 with the exponent one higher. */
    if (m >= 10000000000LL) {
      m /= 10;
      nExp++;
    }
    char szM[16];
    char* pEnd = put_whole(szM, m);
    *pEnd = 0;
    int n = strlen(szM);
    while (n > 1 && szM[n - 1] == '0') szM[--n] = 0;
    *pOut++ = szM[0];
    if (n > 1) {
      *pOut++ = '.';
      for (int i = 1; i < n; i++) *pOut++ = szM[i];
    }
    *pOut++ = 'e';
    pOut = put_whole(pOut, nExp);
    *pOut = 0;
    return;
  }
  long long nWhole = (long long)x;
  long long nFrac = (long long)((x - (double)nWhole) * 1e10 + 0.5);
  /* The fraction can round up to a whole: 0.99999999999 gives 10000000000 here, so it prints as 1. */
  if (nFrac >= 10000000000LL) {
    nWhole++;
    nFrac -= 10000000000LL;
  }
  if (nWhole == 0 && nFrac == 0) pOut = pStart; /* no "-0" */
  pOut = put_whole(pOut, nWhole);
  if (nFrac > 0) {
    char szF[11];
    /* Filling all ten places from the right keeps leading zeros: 0.05 is 500000000, stored as
       "0500000000" and then trimmed to "05". */
    for (int i = 9; i >= 0; i--) {
      szF[i] = (char)('0' + nFrac % 10);
      nFrac /= 10;
    }
    int n = 10;
    while (n > 0 && szF[n - 1] == '0') n--;
    *pOut++ = '.';
    for (int i = 0; i < n; i++) *pOut++ = szF[i];
  }
  *pOut = 0;
}
