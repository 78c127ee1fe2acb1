// The maths functions `wispen` defines for itself (cli_math.cc), linked into
// this test as into the program: each gives the C library's result on the
// edges (signed zeros, halves, the largest fractional values, integral and
// huge values, infinities, NaN), and the rounding mode is read and set for
// both the arithmetic and the C++ runtime's conversions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using MathFunction = double (*)(double);

// Through pointers, so the compiler folds nothing and every call reaches the
// definitions this program links.
MathFunction volatile kTrunc = &::trunc;
MathFunction volatile kFloor = &::floor;
MathFunction volatile kCeil = &::ceil;
MathFunction volatile kRound = &::round;

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Show(double x) { return std::to_string(x) + (std::signbit(x) ? " (neg)" : ""); }

TEST(CliMath, TheProgramDefinesTheFunctionsItself) {
  Dl_info self{}, f{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&SameDouble), &self), 0);
  for (MathFunction fn : {kTrunc, kFloor, kCeil, kRound}) {
    ASSERT_NE(dladdr(reinterpret_cast<void*>(fn), &f), 0);
    EXPECT_STREQ(f.dli_fname, self.dli_fname);
  }
}

TEST(CliMath, RoundsAsTheCLibraryDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double below_half = 0.49999999999999994;  // the largest double under 0.5
  const double big_fraction = 4503599627370495.5;  // 2^52 - 0.5
  struct Row {
    double x, trunc, floor, ceil, round;
  } const rows[] = {
      {0.0, 0.0, 0.0, 0.0, 0.0},
      {-0.0, -0.0, -0.0, -0.0, -0.0},
      {0.3, 0.0, 0.0, 1.0, 0.0},
      {-0.3, -0.0, -1.0, -0.0, -0.0},
      {0.5, 0.0, 0.0, 1.0, 1.0},
      {-0.5, -0.0, -1.0, -0.0, -1.0},
      {below_half, 0.0, 0.0, 1.0, 0.0},
      {-below_half, -0.0, -1.0, -0.0, -0.0},
      {1.0, 1.0, 1.0, 1.0, 1.0},
      {2.5, 2.0, 2.0, 3.0, 3.0},
      {-2.5, -2.0, -3.0, -2.0, -3.0},
      {-7.75, -7.0, -8.0, -7.0, -8.0},
      {123456.999, 123456.0, 123456.0, 123457.0, 123457.0},
      {big_fraction, 4503599627370495.0, 4503599627370495.0, 4503599627370496.0,
       4503599627370496.0},
      {-big_fraction, -4503599627370495.0, -4503599627370496.0, -4503599627370495.0,
       -4503599627370496.0},
      {9007199254740993.0, 9007199254740993.0, 9007199254740993.0, 9007199254740993.0,
       9007199254740993.0},
      {1e300, 1e300, 1e300, 1e300, 1e300},
      {5e-324, 0.0, 0.0, 1.0, 0.0},
      {-5e-324, -0.0, -1.0, -0.0, -0.0},
      {inf, inf, inf, inf, inf},
      {-inf, -inf, -inf, -inf, -inf},
      {nan, nan, nan, nan, nan},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(SameDouble(kTrunc(r.x), r.trunc)) << "trunc " << Show(r.x) << " = " << Show(kTrunc(r.x));
    EXPECT_TRUE(SameDouble(kFloor(r.x), r.floor)) << "floor " << Show(r.x) << " = " << Show(kFloor(r.x));
    EXPECT_TRUE(SameDouble(kCeil(r.x), r.ceil)) << "ceil " << Show(r.x) << " = " << Show(kCeil(r.x));
    EXPECT_TRUE(SameDouble(kRound(r.x), r.round)) << "round " << Show(r.x) << " = " << Show(kRound(r.x));
  }
}

TEST(CliMath, ReadsAndSetsTheRoundingMode) {
  ASSERT_EQ(fegetround(), FE_TONEAREST);
  volatile double one = 1.0, three = 3.0;
  double third[4] = {};  // 1/3 under FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST
  const int modes[4] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(fesetround(modes[i]), 0);
    EXPECT_EQ(fegetround(), modes[i]);
    third[i] = one / three;
  }
  EXPECT_GT(third[0], third[1]);
  EXPECT_EQ(third[2], third[1]);
  EXPECT_TRUE(third[3] == third[0] || third[3] == third[1]);
  // Not a mode: refused, and the mode stays.
  EXPECT_NE(fesetround(0x1234), 0);
  EXPECT_EQ(fegetround(), FE_TONEAREST);

  // The C++ runtime's conversions round to nearest whatever the mode, and
  // leave the caller's mode as it was.
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  const std::string text = "0.1";
  double parsed = 0;
  ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), parsed).ec, std::errc{});
  EXPECT_EQ(fegetround(), FE_UPWARD);
  ASSERT_EQ(fesetround(FE_TONEAREST), 0);
  EXPECT_EQ(parsed, 0.1);
  char out[32];
  const auto printed = std::to_chars(out, out + sizeof out, parsed);
  EXPECT_EQ(std::string(out, printed.ptr), "0.1");
}

}  // namespace
