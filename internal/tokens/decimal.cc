#include "internal/tokens/decimal.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "lib/json/writer.h"

namespace wispen::tokens {

Decimal::Decimal(const Decimal& other) : exp_(other.exp_) {
  // mpz_init_set allocates a limb even for zero.
  if (mpz_sgn(other.coef_) == 0) {
    mpz_init(coef_);
  } else {
    mpz_init_set(coef_, other.coef_);
  }
}
Decimal& Decimal::operator=(const Decimal& other) {
  if (this != &other) {
    mpz_set(coef_, other.coef_);
    exp_ = other.exp_;
  }
  return *this;
}
Decimal& Decimal::operator=(Decimal&& other) noexcept {
  mpz_swap(coef_, other.coef_);
  std::swap(exp_, other.exp_);
  return *this;
}

bool Decimal::Parse(std::string_view text, Decimal* out) {
  *out = Decimal();
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  long exp = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    digits += text[i++];
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits += text[i++];
      --exp;
      any = true;
    }
  }
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) eneg = text[i++] == '-';
    long e = 0;
    bool edigits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (e < 100000) e = e * 10 + (text[i] - '0');
      ++i;
      edigits = true;
    }
    if (!edigits) return false;
    exp += eneg ? -e : e;
  }
  if (i != text.size()) return false;
  if (mpz_set_str(out->coef_, digits.c_str(), 10) != 0) return false;
  if (negative) mpz_neg(out->coef_, out->coef_);
  out->exp_ = mpz_sgn(out->coef_) == 0 ? 0 : exp;
  return true;
}

Decimal Decimal::FromDouble(double d) {
  Decimal out;
  if (!std::isfinite(d) || d == 0) return out;
  Parse(json::FormatDouble(d), &out);
  return out;
}

Decimal Decimal::FromMicrodollars(pricing::Microdollars m) {
  Decimal out;
  mpz_set_si(out.coef_, m.value);
  out.exp_ = m.value == 0 ? 0 : -6;
  return out;
}

int Decimal::Sign() const { return mpz_sgn(coef_); }

void Decimal::Align(Decimal& other) {
  // Brings both to the smaller exponent, so the coefficients can be added.
  mpz_t scale;
  mpz_init(scale);
  if (exp_ > other.exp_) {
    mpz_ui_pow_ui(scale, 10, static_cast<unsigned long>(exp_ - other.exp_));
    mpz_mul(coef_, coef_, scale);
    exp_ = other.exp_;
  } else if (other.exp_ > exp_) {
    mpz_ui_pow_ui(scale, 10, static_cast<unsigned long>(other.exp_ - exp_));
    mpz_mul(other.coef_, other.coef_, scale);
    other.exp_ = exp_;
  }
  mpz_clear(scale);
}

Decimal& Decimal::operator+=(const Decimal& other) {
  if (other.IsZero()) return *this;
  if (IsZero()) return *this = other;
  Decimal b = other;
  Align(b);
  mpz_add(coef_, coef_, b.coef_);
  if (mpz_sgn(coef_) == 0) exp_ = 0;
  return *this;
}

Decimal& Decimal::operator-=(const Decimal& other) {
  if (other.IsZero()) return *this;
  Decimal b = other;
  mpz_neg(b.coef_, b.coef_);
  return *this += b;
}

int Compare(const Decimal& a, const Decimal& b) {
  Decimal d = a - b;
  return d.Sign();
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0;
  char* digits = mpz_get_str(nullptr, 10, coef_);
  std::string text = digits;
  void (*release)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(digits, text.size() + 1);
  text += 'e';
  text += std::to_string(exp_);
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::Format(int decimals) const {
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  // The magnitude in units of 10^-decimals, rounded half up.
  mpz_t mag, scale, rem;
  mpz_init(mag);
  mpz_init(scale);
  mpz_init(rem);
  mpz_abs(mag, coef_);
  long shift = exp_ + decimals;
  if (shift >= 0) {
    mpz_ui_pow_ui(scale, 10, static_cast<unsigned long>(shift));
    mpz_mul(mag, mag, scale);
  } else {
    mpz_ui_pow_ui(scale, 10, static_cast<unsigned long>(-shift));
    mpz_fdiv_qr(mag, rem, mag, scale);
    mpz_mul_ui(rem, rem, 2);
    if (mpz_cmp(rem, scale) >= 0) mpz_add_ui(mag, mag, 1);
  }
  char* raw = mpz_get_str(nullptr, 10, mag);
  std::string digits = raw;
  void (*release)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(raw, digits.size() + 1);
  const bool nonzero = mpz_sgn(mag) != 0;
  mpz_clear(mag);
  mpz_clear(scale);
  mpz_clear(rem);
  if (digits.size() <= static_cast<size_t>(decimals))
    digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
  std::string out;
  if (Sign() < 0 && nonzero) out += '-';
  out += digits.substr(0, digits.size() - static_cast<size_t>(decimals));
  if (decimals > 0) {
    out += '.';
    out += digits.substr(digits.size() - static_cast<size_t>(decimals));
  }
  return out;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  if (exp_ >= 0) {
    std::string s = Format(0);
    return s;
  }
  std::string s = Format(static_cast<int>(std::min<long>(-exp_, 18)));
  if (-exp_ > 18) {
    // Beyond the fixed-format range: coefficient and exponent.
    char* raw = mpz_get_str(nullptr, 10, coef_);
    std::string digits = raw;
    void (*release)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(raw, digits.size() + 1);
    return digits + "e" + std::to_string(exp_);
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace wispen::tokens
