#include "cmd/cmdutil/timeflag.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "lib/civil/civil.h"
#include "lib/cli/cli.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

// The largest number of whole days a signed 64-bit nanosecond count holds.
constexpr int64_t kMaxDays = 106751;
constexpr int64_t kNanosPerSecond = 1000000000;

Error Invalid(std::string_view name, std::string_view value) {
  return errors::Errorf(
      "invalid {} {}: use a duration such as 24h or 7d, a date YYYY-MM-DD, or RFC3339", name,
      textquote::Quote(value));
}

// now - d, or nullopt when the result leaves the representable range.
std::optional<TimePoint> Before(TimePoint now, nanoseconds d) {
  int64_t out;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), d.count(), &out)) return std::nullopt;
  return TimePoint(nanoseconds(out));
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  return d <= max;
}

// "YYYY-MM-DD" exactly.
bool ParseDate(std::string_view s, int* y, int* m, int* d) {
  return s.size() >= 10 && Digits(s, 0, 4, y) && s[4] == '-' && Digits(s, 5, 2, m) && s[7] == '-' &&
         Digits(s, 8, 2, d) && ValidDate(*y, *m, *d);
}

std::optional<TimePoint> LocalMidnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  int64_t ns;
  if (__builtin_mul_overflow(static_cast<int64_t>(t), kNanosPerSecond, &ns)) {
    return t < 0 ? TimePoint::min() : TimePoint::max();  // a valid date past the clock's range
  }
  return TimePoint(nanoseconds(ns));
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!ParseDate(s, &y, &mo, &d)) return std::nullopt;
  if (s.size() < 20 || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int64_t frac_ns = 0;
  if (s[i] == '.' || s[i] == ',') {
    size_t start = ++i;
    int64_t scale = kNanosPerSecond;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      scale /= 10;
      frac_ns += (s[i] - '0') * scale;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs =
      civil::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
      h * 3600 + mi * 60 + sec - offset;
  int64_t ns;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, frac_ns, &ns)) {
    // A valid time past the nanosecond clock's range stays far future or past.
    return secs < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(nanoseconds(ns));
}

}  // namespace

Result<std::optional<TimePoint>> parseTimeFlag(std::string_view name, std::string_view value,
                                               TimePoint now) {
  std::string_view v = sys::TrimSpace(value);
  if (v.empty()) return std::optional<TimePoint>();

  if (auto d = cli::ParseDuration(v)) {
    if (d->count() < 0) return Invalid(name, v);
    auto t = Before(now, *d);
    if (!t) return Invalid(name, v);
    return std::optional<TimePoint>(*t);
  }

  if (v.size() > 1 && v.back() == 'd') {
    std::string_view num = v.substr(0, v.size() - 1);
    bool neg = false;
    if (num[0] == '+' || num[0] == '-') {
      neg = num[0] == '-';
      num.remove_prefix(1);
    }
    bool all_digits = !num.empty() && num.size() <= 18;
    int64_t days = 0;
    for (char c : num) {
      if (c < '0' || c > '9') {
        all_digits = false;
        break;
      }
      days = days * 10 + (c - '0');
    }
    if (all_digits) {
      if (neg) days = -days;
      if (days < 0 || days > kMaxDays) return Invalid(name, v);
      auto t = Before(now, std::chrono::hours(24) * days);
      if (!t) return Invalid(name, v);
      return std::optional<TimePoint>(*t);
    }
  }

  int y, m, d;
  if (v.size() == 10 && ParseDate(v, &y, &m, &d)) {
    auto t = LocalMidnight(y, m, d);
    if (!t) return Invalid(name, v);
    return std::optional<TimePoint>(*t);
  }

  if (auto t = ParseRFC3339(v)) return std::optional<TimePoint>(*t);
  return Invalid(name, v);
}

}  // namespace wispen::cmd
