// The x87 math library: results as the processor gives them (bit for bit
// where they are known exactly, the host's own x87 unit otherwise), the
// x87 stack left as it was found, and the program's rounding mode kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;

namespace {

constexpr uint16_t kNearest = 0x037F;  // the processor's reset control word
constexpr uint16_t kDown = 0x077F;
constexpr uint16_t kUp = 0x0B7F;
constexpr uint16_t kTowardZero = 0x0F7F;

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
const double kInf = std::numeric_limits<double>::infinity();
// The x87 unit's default NaN ("real indefinite") as a double.
constexpr uint64_t kIndefinite = 0xFFF8000000000000ull;
constexpr uint64_t kIntegerIndefinite = 0x8000000000000000ull;

void push_u32(std::vector<uint8_t>& c, uint32_t v) {
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// What a call left behind: ST0 as stored with FSTP TWORD, EDX:EAX, and the
// control and status words right after it.
struct FpOut {
  long double st0 = 0;
  uint64_t edx_eax = 0;
  uint16_t cw = 0, sw = 0;
  int top() const { return (sw >> 11) & 7; }
};

// Calls `fn` the way compiled program code does, from a snippet that first
// loads the control word `cw` (and, for _ftol, the operand onto the x87
// stack), then stores what the callee returned.
FpOut fp_call(GuestProcess& p, const char* fn, const std::vector<uint32_t>& args, uint16_t cw = kNearest,
              const double* st0_in = nullptr, bool st0_out = true) {
  uint32_t mem = p.alloc(48);
  uint32_t cw_in = mem, operand = mem + 8, st0 = mem + 16, regs = mem + 32, cw_out = mem + 40, sw_out = mem + 44;
  p.write(cw_in, std::vector<uint8_t>{uint8_t(cw), uint8_t(cw >> 8)});
  if (st0_in) p.write(operand, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(st0_in),
                                                     reinterpret_cast<const uint8_t*>(st0_in) + 8));
  std::vector<uint8_t> c = {0xD9, 0x2D};  // fldcw [cw_in]
  push_u32(c, cw_in);
  if (st0_in) {
    c.insert(c.end(), {0xDD, 0x05});  // fld qword [operand]
    push_u32(c, operand);
  }
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    c.push_back(0x68);  // push imm32
    push_u32(c, *it);
  }
  c.push_back(0xB8);  // mov eax, fn
  push_u32(c, p.address_of(fn));
  c.insert(c.end(), {0xFF, 0xD0});  // call eax
  c.insert(c.end(), {0x81, 0xC4});  // add esp, 4 * n
  push_u32(c, static_cast<uint32_t>(4 * args.size()));
  c.push_back(0xA3);  // mov [regs], eax
  push_u32(c, regs);
  c.insert(c.end(), {0x89, 0x15});  // mov [regs + 4], edx
  push_u32(c, regs + 4);
  if (st0_out) {
    c.insert(c.end(), {0xDB, 0x3D});  // fstp tword [st0]
    push_u32(c, st0);
  }
  c.insert(c.end(), {0xD9, 0x3D});  // fnstcw [cw_out]
  push_u32(c, cw_out);
  c.insert(c.end(), {0xDD, 0x3D});  // fnstsw [sw_out]
  push_u32(c, sw_out);
  c.insert(c.end(), {0xDB, 0xE3});  // fninit: the next call starts clean
  c.push_back(0xC3);
  uint32_t at = p.code(c);
  if (!p.try_call(at, {})) throw quoll::harness::GuestError(std::string("the process ended in ") + fn);

  FpOut out;
  auto st = p.read(st0, 10);
  std::memcpy(&out.st0, st.data(), 10);
  out.edx_eax = p.u32(regs) | uint64_t(p.u32(regs + 4)) << 32;
  out.cw = static_cast<uint16_t>(p.u32(cw_out));
  out.sw = static_cast<uint16_t>(p.u32(sw_out));
  return out;
}

std::vector<uint32_t> words(double x) {
  uint64_t b = bits(x);
  return {static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32)};
}
std::vector<uint32_t> words(double x, double y) {
  auto a = words(x), b = words(y);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A double function of the module: its result, which must already be a
// double when it comes back in ST0, with the x87 stack as it was before.
double call_double(GuestProcess& p, const char* fn, const std::vector<uint32_t>& args, uint16_t cw = kNearest) {
  FpOut o = fp_call(p, fn, args, cw);
  double d = static_cast<double>(o.st0);
  EXPECT_TRUE(static_cast<long double>(d) == o.st0 || std::isnan(d)) << fn << ": result not rounded to double";
  EXPECT_EQ(o.top(), 0) << fn << ": x87 stack not balanced";
  EXPECT_EQ(o.cw, cw) << fn << ": control word changed";
  return d;
}

// The processor's own results, from the host's x87 unit.
double host_fsin(double x) {
  long double v = x;
  asm("fsin" : "+t"(v));
  return static_cast<double>(v);
}
double host_fcos(double x) {
  long double v = x;
  asm("fcos" : "+t"(v));
  return static_cast<double>(v);
}
double host_fptan(double x) {
  long double v = x;
  asm("fptan\n\tfstp %%st(0)" : "+t"(v));
  return static_cast<double>(v);
}
double host_log2(double x) {
  long double v = x, one = 1.0L, r;
  asm("fyl2x" : "=t"(r) : "0"(v), "u"(one) : "st(1)");
  return static_cast<double>(r);
}

std::string show(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(bits(v)));
  return b;
}

TEST(Math, HugeValIsPlusInfinity) {
  GuestProcess p = GuestProcess::with_ulib();
  double v = call_double(p, "huge_val", {});
  EXPECT_EQ(bits(v), 0x7FF0000000000000ull);
  EXPECT_EQ(bits(-v), 0xFFF0000000000000ull);
}

TEST(Math, Ldexp) {
  struct Case { double x; int n; double want; };
  const Case cases[] = {
      {3, 4, 48}, {1, -2, 0.25}, {5, 0, 5}, {1, 31, 2147483648.0}, {1, 40, 1099511627776.0},
      {1, 1024, kInf}, {-3, 2, -12},
      {1, 1023, from_bits(0x7FE0000000000000ull)},
      {1, -1023, from_bits(0x0008000000000000ull)},  // exact, a subnormal
      {1, -1024, 0},                                // the factor itself is 0 below -1023
      {1e300, 100, kInf},                           // the product is rounded to double
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    auto a = words(c.x);
    a.push_back(static_cast<uint32_t>(c.n));
    double got = call_double(p, "ldexp", a);
    EXPECT_EQ(bits(got), bits(c.want)) << "ldexp(" << c.x << ", " << c.n << ") = " << show(got);
  }
}

TEST(Math, LogIsBaseTwo) {
  struct Case { double x; uint64_t want; };
  const Case cases[] = {
      {8, bits(3.0)}, {1, bits(0.0)}, {0.5, bits(-1.0)}, {1024, bits(10.0)},
      {0, 0xFFF0000000000000ull},  // -infinity
      {-1, kIndefinite},
      {10, bits(host_log2(10))}, {3, bits(host_log2(3))}, {0.1, bits(host_log2(0.1))},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    double got = call_double(p, "log", words(c.x));
    EXPECT_EQ(bits(got), c.want) << "log(" << c.x << ") = " << show(got);
  }
}

TEST(Math, Frexp) {
  struct Case { double x; double mantissa; int exponent; };
  const Case cases[] = {
      {8, 0.5, 4}, {5, 0.625, 3}, {7, 0.875, 3}, {1000, 0.9765625, 10}, {0.3, 0.6, -1}, {0.1, 0.8, -3},
      {1, 1.0, 0}, {0.5, 1.0, -1}, {0.25, 1.0, -2}, {0, 0, 0}, {-5, -5, 0}, {kInf, kInf, 0},
  };
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t pn = p.alloc(4);
  for (const Case& c : cases) {
    p.set_u32(pn, 0x55555555);
    auto a = words(c.x);
    a.push_back(pn);
    double got = call_double(p, "frexp", a);
    EXPECT_EQ(bits(got), bits(c.mantissa)) << "frexp(" << c.x << ") = " << show(got);
    EXPECT_EQ(static_cast<int32_t>(p.u32(pn)), c.exponent) << "exponent of frexp(" << c.x << ")";
  }
  // A NaN has no finite logarithm either: exponent 0 and the NaN itself.
  p.set_u32(pn, 0x55555555);
  auto a = words(from_bits(0x7FF8000000000001ull));
  a.push_back(pn);
  EXPECT_EQ(bits(call_double(p, "frexp", a)), 0x7FF8000000000001ull);
  EXPECT_EQ(p.u32(pn), 0u);
}

TEST(Math, FtolTruncatesAndPopsItsOperand) {
  struct Case { double x; uint64_t want; };
  const Case cases[] = {
      {2.7, 2}, {-2.7, static_cast<uint64_t>(-2)}, {0.9, 0}, {-0.0, 0},
      {1099511627776.75, 1099511627776ull},  // the whole 64 bits come back
      {-4294967296.5, static_cast<uint64_t>(-4294967296ll)},
      {1e30, kIntegerIndefinite}, {kInf, kIntegerIndefinite}, {std::nan(""), kIntegerIndefinite},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    FpOut o = fp_call(p, "_ftol", {}, kNearest, &c.x, false);
    EXPECT_EQ(o.edx_eax, c.want) << "_ftol(" << c.x << ")";
    EXPECT_EQ(o.top(), 0) << "_ftol(" << c.x << ") leaves its operand on the x87 stack";
  }
}

TEST(Math, Pow) {
  struct Case { double x, y; uint64_t want; };
  const Case cases[] = {
      {2, 10, bits(1024.0)}, {2, -1, bits(0.5)}, {2, 40, bits(1099511627776.0)}, {4, -1.5, bits(0.125)},
      {5, 0, bits(1.0)}, {0, 0, bits(1.0)}, {kInf, 0, bits(1.0)}, {-2, 0, bits(1.0)},
      {0, -1, 0x7FF0000000000000ull},
      // every non-finite logarithm or product gives 0
      {0, 2, bits(0.0)}, {-2, 2, bits(0.0)}, {10, 400, bits(0.0)}, {10, -400, bits(0.0)},
      {kInf, 2, bits(0.0)}, {2, 1024, bits(0.0)},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    double got = call_double(p, "pow", words(c.x, c.y));
    EXPECT_EQ(bits(got), c.want) << "pow(" << c.x << ", " << c.y << ") = " << show(got);
  }
  // The fraction 2^f - 1 is kept as a double before 1.0 is added to it, and
  // y log2 x is kept as a double before its integer part is taken off: where
  // the logarithm is not a short binary fraction the result can be one unit
  // in the last place off the correctly rounded power (pow(2, 0.5) comes out
  // one below the double nearest the square root of 2).
  struct Near { double x, y, want; };
  const Near near[] = {{2, 0.5, std::sqrt(2.0)}, {3, 2, 9}, {10, 3, 1000}, {2, -0.5, std::sqrt(0.5)}, {1.5, 7, 17.0859375}};
  for (const Near& c : near) {
    double got = call_double(p, "pow", words(c.x, c.y));
    EXPECT_LE(std::fabs(got - c.want), std::nextafter(c.want, kInf) - c.want)
        << "pow(" << c.x << ", " << c.y << ") = " << show(got);
  }
}

TEST(Math, SinCosAreTheProcessors) {
  const double two63 = 9223372036854775808.0;
  const double args[] = {0.5, 1.0, 3.0, -2.25, 1e10, 1e18, 0.7853981633974483};
  GuestProcess p = GuestProcess::with_ulib();
  for (double x : args) {
    double s = call_double(p, "sin", words(x)), c = call_double(p, "cos", words(x));
    EXPECT_EQ(bits(s), bits(host_fsin(x))) << "sin(" << x << ") = " << show(s);
    EXPECT_EQ(bits(c), bits(host_fcos(x))) << "cos(" << x << ") = " << show(c);
  }
  struct Case { const char* fn; double x; uint64_t want; };
  const Case cases[] = {
      {"sin", 0.0, bits(0.0)}, {"sin", -0.0, bits(-0.0)}, {"cos", 0.0, bits(1.0)},
      // out of range: the operand comes back
      {"sin", two63, bits(two63)}, {"cos", two63, bits(two63)}, {"sin", -two63, bits(-two63)},
      {"cos", 1e300, bits(1e300)},
      {"sin", kInf, kIndefinite}, {"cos", -kInf, kIndefinite},
  };
  for (const Case& c : cases) {
    double got = call_double(p, c.fn, words(c.x));
    EXPECT_EQ(bits(got), c.want) << c.fn << "(" << c.x << ") = " << show(got);
  }
}

TEST(Math, TanIsTheTangent) {
  const double two63 = 9223372036854775808.0;
  const double args[] = {0.5, 1.0, -1.0, 3.0, 0.7853981633974483, 1.5707963267948966, 1e10};
  GuestProcess p = GuestProcess::with_ulib();
  for (double x : args) {
    double got = call_double(p, "tan", words(x));
    EXPECT_EQ(bits(got), bits(host_fptan(x))) << "tan(" << x << ") = " << show(got);
    // The x87 unit reduces by its own 66-bit pi: near a pole and for large
    // operands its tangent drifts from the exact one.
    if (std::fabs(x) <= 1.0) {
      EXPECT_NEAR(got, std::tan(x), std::fabs(std::tan(x)) * 1e-15) << "tan(" << x << ")";
    }
  }
  struct Case { double x; uint64_t want; };
  const Case cases[] = {
      {0.0, bits(0.0)}, {-0.0, bits(-0.0)},
      // out of range as for sin and cos: the operand, or NaN for an infinity
      {two63, bits(two63)}, {-1e300, bits(-1e300)}, {kInf, kIndefinite},
      {from_bits(0x7FF8000000000001ull), 0x7FF8000000000001ull},
  };
  for (const Case& c : cases) {
    double got = call_double(p, "tan", words(c.x));
    EXPECT_EQ(bits(got), c.want) << "tan(" << c.x << ") = " << show(got);
  }
}

TEST(Math, Sqrt) {
  struct Case { double x; uint64_t want; };
  const Case cases[] = {
      {4, bits(2.0)}, {2, 0x3FF6A09E667F3BCDull}, {0, bits(0.0)}, {-0.0, bits(-0.0)},
      {-1, kIndefinite}, {kInf, bits(kInf)},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    double got = call_double(p, "sqrt", words(c.x));
    EXPECT_EQ(bits(got), c.want) << "sqrt(" << c.x << ") = " << show(got);
  }
}

TEST(Math, FloorAndCeil) {
  struct Case { double x; double floor, ceil; };
  const Case cases[] = {
      {-0.5, -1.0, -0.0}, {0.5, 0.0, 1.0}, {2.0, 2.0, 2.0}, {2.5, 2.0, 3.0}, {-2.5, -3.0, -2.0},
      {-0.0, -0.0, -0.0}, {1e300, 1e300, 1e300}, {4503599627370495.5, 4503599627370495.0, 4503599627370496.0},
      {kInf, kInf, kInf}, {-kInf, -kInf, -kInf},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    double f = call_double(p, "floor", words(c.x)), e = call_double(p, "ceil", words(c.x));
    EXPECT_EQ(bits(f), bits(c.floor)) << "floor(" << c.x << ") = " << show(f);
    EXPECT_EQ(bits(e), bits(c.ceil)) << "ceil(" << c.x << ") = " << show(e);
  }
  EXPECT_EQ(bits(call_double(p, "floor", words(from_bits(0x7FF8000000000001ull)))), 0x7FF8000000000001ull);
}

// The helpers switch the rounding control for themselves and put the
// caller's control word back; call_double checks it after every call.
TEST(Math, TheProgramsRoundingModeSurvives) {
  struct Mode { uint16_t cw; const char* name; };
  const Mode modes[] = {{kNearest, "nearest"}, {kDown, "down"}, {kUp, "up"}, {kTowardZero, "toward zero"}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Mode& m : modes) {
    EXPECT_EQ(call_double(p, "floor", words(2.5), m.cw), 2.0) << m.name;
    EXPECT_EQ(call_double(p, "floor", words(-2.5), m.cw), -3.0) << m.name;
    EXPECT_EQ(call_double(p, "ceil", words(2.5), m.cw), 3.0) << m.name;
    EXPECT_EQ(call_double(p, "ceil", words(-2.5), m.cw), -2.0) << m.name;
    for (double x : {2.7, -2.7}) {
      FpOut o = fp_call(p, "_ftol", {}, m.cw, &x, false);
      EXPECT_EQ(static_cast<int64_t>(o.edx_eax), static_cast<int64_t>(x)) << "_ftol(" << x << "), " << m.name;
      EXPECT_EQ(o.cw, m.cw) << "_ftol(" << x << "), " << m.name;
    }
  }
}

// pow rounds its logarithm under the program's mode; the result is the same
// power wherever the integer part lands.
TEST(Math, PowUnderEveryRoundingMode) {
  GuestProcess p = GuestProcess::with_ulib();
  for (uint16_t cw : {kNearest, kDown, kUp, kTowardZero}) {
    EXPECT_EQ(call_double(p, "pow", words(2, 10), cw), 1024.0) << std::hex << cw;
    EXPECT_EQ(call_double(p, "pow", words(4, -1.5), cw), 0.125) << std::hex << cw;
    EXPECT_NEAR(call_double(p, "pow", words(10, 2.5), cw), 316.22776601683796, 1e-12) << std::hex << cw;
  }
}

}  // namespace
