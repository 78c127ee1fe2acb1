// Money: the text forms of Microdollars, the exact accumulator and the cost
// of one request.
#include <limits>
#include <string>
#include <vector>

#include "internal/pricing/pricing.h"
#include "internal/pricing/pricing_detail.h"

namespace wispen::pricing {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

uint64_t Pow10(int n) {
  uint64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (a > kMaxInt64 - b) return kMaxInt64;
  return a + b;
}

}  // namespace

double Microdollars::USD() const { return static_cast<double>(value) / 1000000.0; }

std::string Microdollars::Format(int decimals) const {
  if (decimals < 0) decimals = 0;
  if (decimals > 6) decimals = 6;
  // The magnitude as unsigned, so the smallest value has 2^63.
  uint64_t mag = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (decimals < 6) {
    const uint64_t div = Pow10(6 - decimals);
    const uint64_t rem = mag % div;
    mag /= div;
    if (rem >= div / 2) ++mag;  // at least half the divisor (div is even)
  }
  const uint64_t unit = Pow10(decimals);
  std::string out;
  if (value < 0 && mag != 0) out += '-';
  out += std::to_string(mag / unit);
  if (decimals > 0) {
    std::string frac = std::to_string(mag % unit);
    out += '.';
    out.append(static_cast<size_t>(decimals) - frac.size(), '0');
    out += frac;
  }
  return out;
}

std::string Microdollars::String() const { return Format(6); }

namespace detail {

void lineItem::add(int64_t tokens, int64_t rate) {
  if (tokens < 1 || rate < 1) return;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(static_cast<uint64_t>(tokens)) * static_cast<uint64_t>(rate);
  const unsigned __int128 before = sum_;
  sum_ += product;
  if (sum_ < before) ++wraps_;
}

Microdollars lineItem::total(bool* saturated) const {
  *saturated = false;
  // Any wrap-around means a sum of at least 2^128, far beyond 64 bits.
  if (wraps_ > 0) {
    *saturated = true;
    return Microdollars{kMaxInt64};
  }
  unsigned __int128 q = sum_ / 1000000;
  const unsigned __int128 r = sum_ % 1000000;
  if (2 * r >= 1000000) ++q;
  if (q > static_cast<unsigned __int128>(kMaxInt64)) {
    *saturated = true;
    return Microdollars{kMaxInt64};
  }
  return Microdollars{static_cast<int64_t>(q)};
}

}  // namespace detail

Tokens Tokens::clamped() const {
  Tokens t = *this;
  auto floor0 = [](int64_t& v) {
    if (v < 0) v = 0;
  };
  floor0(t.input_tokens);
  floor0(t.output_tokens);
  floor0(t.cache_read_tokens);
  floor0(t.cache_write_tokens);
  floor0(t.cache_write_1h_tokens);
  floor0(t.reasoning_tokens);
  if (t.cache_write_1h_tokens > t.cache_write_tokens) t.cache_write_1h_tokens = t.cache_write_tokens;
  return t;
}

std::vector<std::string> CostResult::Fallbacks() const {
  std::vector<std::string> out;
  if (cache_read_at_input_rate) out.emplace_back("cache_read_at_input_rate");
  if (cache_write_at_input_rate) out.emplace_back("cache_write_at_input_rate");
  if (cache_write_1h_at_write_rate) out.emplace_back("cache_write_1h_at_write_rate");
  if (reasoning_at_output_rate) out.emplace_back("reasoning_at_output_rate");
  return out;
}

std::vector<std::string> RateFallbacks(const RateSet& rates) {
  std::vector<std::string> out;
  if (rates.cache_read <= 0) out.emplace_back("cache_read_at_input_rate");
  if (rates.cache_write <= 0) out.emplace_back("cache_write_at_input_rate");
  if (rates.cache_write_1h <= 0) out.emplace_back("cache_write_1h_at_write_rate");
  return out;
}

CostResult Cost(const Tokens& tokens, const Rates& rates) {
  const Tokens t = tokens.clamped();
  CostResult res;
  const RateSet* set = &rates.base;
  if (t.request_scoped && !rates.bands.empty()) {
    const int64_t prompt =
        SaturatingAdd(SaturatingAdd(t.input_tokens, t.cache_read_tokens), t.cache_write_tokens);
    for (const Band& band : rates.bands) {
      if (band.above_tokens < prompt) {
        set = &band.rates;
        res.band_above = band.above_tokens;
      }
    }
  }
  int64_t read_rate = set->cache_read;
  if (read_rate <= 0) {
    read_rate = set->input;
    res.cache_read_at_input_rate = t.cache_read_tokens > 0;
  }
  int64_t write_rate = set->cache_write;
  if (write_rate <= 0) {
    write_rate = set->input;
    res.cache_write_at_input_rate =
        t.cache_write_tokens > t.cache_write_1h_tokens ||
        (t.cache_write_1h_tokens > 0 && set->cache_write_1h <= 0);
  }
  int64_t write_1h_rate = set->cache_write_1h;
  if (write_1h_rate <= 0) {
    write_1h_rate = write_rate;
    res.cache_write_1h_at_write_rate = t.cache_write_1h_tokens > 0;
  }
  int64_t billed_output = t.output_tokens;
  if (t.output_tokens == 0 && t.reasoning_tokens > 0) {
    billed_output = t.reasoning_tokens;
    res.reasoning_at_output_rate = true;
  }
  detail::lineItem item;
  item.add(t.input_tokens, set->input);
  item.add(t.cache_write_tokens - t.cache_write_1h_tokens, write_rate);
  item.add(t.cache_write_1h_tokens, write_1h_rate);
  item.add(t.cache_read_tokens, read_rate);
  item.add(billed_output, set->output);
  res.amount = item.total(&res.saturated);
  return res;
}

}  // namespace wispen::pricing
