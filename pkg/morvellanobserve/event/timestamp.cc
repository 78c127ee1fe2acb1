#include <fmt/core.h>

#include <algorithm>

#include "lib/civil/civil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  // The clock counts nanoseconds in 64 bits: about 292 years either side.
  constexpr int64_t kLimit = 9'000'000'000;
  int64_t secs = std::clamp<int64_t>(unix_seconds, -kLimit, kLimit);
  auto ns = std::chrono::nanoseconds(secs * kNanosPerSecond + nanos);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time out;
  out.unix_seconds = civil::FloorDiv(ns, kNanosPerSecond);
  out.nanos = static_cast<int32_t>(ns - out.unix_seconds * kNanosPerSecond);
  return out;
}

bool WithinNanos(const Time& a, const Time& b, int64_t window_nanos) {
  __int128 x = static_cast<__int128>(a.unix_seconds) * kNanosPerSecond + a.nanos;
  __int128 y = static_cast<__int128>(b.unix_seconds) * kNanosPerSecond + b.nanos;
  __int128 d = x > y ? x - y : y - x;
  return d <= window_nanos;
}

std::string DefaultFormatTimestamp(std::chrono::system_clock::time_point t) {
  return civil::RFC3339(t, civil::Fraction::kNanos);
}

Result<Time> DefaultParseTimestamp(std::string_view text) {
  auto fail = [&] {
    return errors::Errorf("cannot parse {:?} as an RFC 3339 timestamp", std::string(text));
  };
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return fail();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds are read and dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail();
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  Time t;
  t.unix_seconds =
      civil::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = static_cast<int32_t>(offset);
  return t;
}

}  // namespace wispen::morvellanobserve
