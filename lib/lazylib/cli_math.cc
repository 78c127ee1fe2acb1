// The six functions of the C maths library that `wispen` calls (the command
// tree's rounding, and the C++ runtime's floating-point conversions, which
// save and restore the rounding mode), defined in the program itself: with
// no other reference left, the link leaves libm out and a start maps and
// binds one shared library fewer. Linked into that program alone, like the
// entry points of cli_stubs.S.
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

uint64_t DoubleBits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

double BitsDouble(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// x rounded toward zero: the fraction bits below the binary point cleared.
// Integral values, infinities and NaNs come back as they are; |x| < 1 gives
// a zero of x's sign.
double TowardZero(double x) {
  const uint64_t u = DoubleBits(x);
  const int exponent = static_cast<int>((u >> 52) & 0x7ff) - 1023;
  if (exponent >= 52) return x;
  if (exponent < 0) return BitsDouble(u & (uint64_t{1} << 63));
  return BitsDouble(u & ~(uint64_t{0x000fffffffffffff} >> exponent));
}

// The x87 and SSE rounding-control fields, in <cfenv>'s FE_* encoding.
constexpr unsigned kRoundingBits = 0xc00;

}  // namespace

extern "C" {

double trunc(double x) noexcept { return TowardZero(x); }

double floor(double x) noexcept {
  const double t = TowardZero(x);
  return t > x ? t - 1.0 : t;
}

double ceil(double x) noexcept {
  const double t = TowardZero(x);
  return t < x ? t + 1.0 : t;
}

// Halfway cases away from zero. x - t is exact (t is x with its fraction
// cleared), so values just under one half do not round up.
double round(double x) noexcept {
  const double t = TowardZero(x);
  const double fraction = x - t;
  if (fraction >= 0.5) return t + 1.0;
  if (fraction <= -0.5) return t - 1.0;
  return t;
}

int fegetround(void) noexcept {
  unsigned csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return static_cast<int>((csr >> 3) & kRoundingBits);
}

// Sets both units' rounding, as the C library does; 0 on success, non-zero
// for a value that is not one of the four modes.
int fesetround(int mode) noexcept {
  const unsigned bits = static_cast<unsigned>(mode);
  if ((bits & ~kRoundingBits) != 0) return 1;
  unsigned short control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<unsigned short>((control & ~kRoundingBits) | bits);
  __asm__ volatile("fldcw %0" : : "m"(control));
  unsigned csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  csr = (csr & ~(kRoundingBits << 3)) | (bits << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(csr));
  return 0;
}

}  // extern "C"
