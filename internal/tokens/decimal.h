// An exact signed decimal number over GMP, for the dollar amounts that
// runtimes report: each reported cost is taken as the decimal its shortest
// round-trip text spells, so sums of many records never drift the way binary
// floating-point sums do (0.1 + 0.2 is 0.3 here).
#pragma once

#include <gmp.h>

#include <string>
#include <string_view>

#include "internal/pricing/pricing.h"

namespace wispen::tokens {

class Decimal {
 public:
  // Records and their sums hold many zeros: a zero holds no limbs (GMP's
  // initialised value), so making, moving and dropping one allocates and
  // frees nothing.
  Decimal() { mpz_init(coef_); }
  ~Decimal() {
    if (coef_->_mp_alloc != 0) mpz_clear(coef_);
  }
  Decimal(const Decimal& other);
  Decimal(Decimal&& other) noexcept : exp_(other.exp_) {
    *coef_ = *other.coef_;
    mpz_init(other.coef_);
  }
  Decimal& operator=(const Decimal& other);
  Decimal& operator=(Decimal&& other) noexcept;

  // The decimal that the shortest round-trip text of `d` spells; 0 for a
  // value that is not finite.
  static Decimal FromDouble(double d);
  // Parses "-12.5", "1e-7", "3E+2"; false (and 0) on anything else.
  static bool Parse(std::string_view text, Decimal* out);
  static Decimal FromMicrodollars(pricing::Microdollars m);

  // -1, 0 or 1.
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  Decimal& operator+=(const Decimal& other);
  Decimal& operator-=(const Decimal& other);
  friend Decimal operator+(Decimal a, const Decimal& b) { return a += b; }
  friend Decimal operator-(Decimal a, const Decimal& b) { return a -= b; }
  friend int Compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }

  // The nearest double (correctly rounded from the exact value).
  double ToDouble() const;
  // The value with exactly `decimals` decimals (0..18), rounded half up on the
  // magnitude, as "%.Nf" would print it; "-" only when the result is not zero.
  std::string Format(int decimals) const;
  // The exact value in plain decimal notation ("0.3", "-12", "0.000001").
  std::string String() const;

 private:
  // value = coef_ x 10^exp_
  void Align(Decimal& other);
  mpz_t coef_;
  long exp_ = 0;
};

}  // namespace wispen::tokens
