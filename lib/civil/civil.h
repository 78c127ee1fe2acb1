// Conversions between days since 1970-01-01 and dates of the proleptic
// Gregorian calendar, exact for every day an int64_t can count in years,
// and the RFC 3339 text of a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wispen::civil {

struct Date {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const Date&) const = default;
};

// Division rounding towards negative infinity (b > 0).
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Days since 1970-01-01 of the date y-m-d (m in 1..12, d in 1..31).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date `days` after 1970-01-01 (before it when negative).
constexpr Date CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Date out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<int64_t>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

// Writes `v` as "{:0N}" formatting does (N = `width`): a minus sign for a
// negative value, then zeros after the sign up to `width` characters in all,
// then the digits. Returns the end of what it wrote (at most 20 + width).
inline char* PutPadded(char* p, int64_t v, int width) {
  char digits[20];
  int n = 0;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *p++ = '-';
  for (int i = n + (v < 0 ? 1 : 0); i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Appends "YYYY-MM-DDTHH:MM:SS" for the second `secs` after the epoch (a
// local second when the caller has added its offset). The year has four
// digits at least, and a minus sign before the year 0.
inline void AppendDateTime(std::string& out, int64_t secs) {
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t of_day = secs - days * 86400;
  const Date date = CivilFromDays(days);
  char text[48];
  char* p = PutPadded(text, date.year, 4);
  const int64_t parts[] = {date.month, date.day, of_day / 3600, of_day / 60 % 60, of_day % 60};
  const char separators[] = {'-', '-', 'T', ':', ':'};
  for (size_t i = 0; i < 5; ++i) {
    *p++ = separators[i];
    p = PutPadded(p, parts[i], 2);
  }
  out.append(text, p);
}

// How the fraction of a second is written after the seconds.
enum class Fraction {
  kNone,     // not at all
  kNanos,    // always, as "." and nine digits
  kTrimmed,  // "." and the nine digits less their trailing zeros; nothing for 0
};

// Appends the RFC 3339 text of the second `unix_seconds` and `nanos`
// nanoseconds, at `offset_seconds` east of UTC: "Z" for 0, else "+HH:MM" or
// "-HH:MM".
inline void AppendRFC3339(std::string& out, int64_t unix_seconds, int64_t nanos, Fraction fraction,
                          int64_t offset_seconds = 0) {
  AppendDateTime(out, unix_seconds + offset_seconds);
  if (fraction == Fraction::kNanos || (fraction == Fraction::kTrimmed && nanos != 0)) {
    char text[32];
    char* end = PutPadded(text, nanos, 9);
    if (fraction == Fraction::kTrimmed) {
      while (end > text && end[-1] == '0') --end;
    }
    out += '.';
    out.append(text, end);
  }
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  const int64_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char text[48];
  char* p = text;
  *p++ = offset_seconds < 0 ? '-' : '+';
  p = PutPadded(p, off / 3600, 2);
  *p++ = ':';
  p = PutPadded(p, off / 60 % 60, 2);
  out.append(text, p);
}

inline std::string RFC3339(int64_t unix_seconds, int64_t nanos, Fraction fraction,
                           int64_t offset_seconds = 0) {
  std::string out;
  out.reserve(40);
  AppendRFC3339(out, unix_seconds, nanos, fraction, offset_seconds);
  return out;
}

// The same of a time point of the system clock, in UTC.
inline std::string RFC3339(std::chrono::system_clock::time_point t, Fraction fraction) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder from `%`: ns - secs * 10^9 would overflow near the clock's
  // least value.
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) rem += 1'000'000'000;
  return RFC3339(FloorDiv(ns, 1'000'000'000), rem, fraction);
}

}  // namespace wispen::civil
