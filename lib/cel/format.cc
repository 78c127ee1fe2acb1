#include "lib/cel/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/core.h>

#include "lib/civil/civil.h"
#include "lib/textquote/textquote.h"

namespace wispen::cel {

std::string QuoteString(std::string_view s) { return textquote::QuoteBytes(s); }

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is "[-]D[.DDD]e[+-]XX"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = fmt::format("{}{}{}e{}{:02}", digits.substr(0, 1), digits.size() > 1 ? "." : "",
                      digits.substr(1), exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out = fmt::format("0.{}{}", std::string(static_cast<size_t>(-exp - 1), '0'), digits);
  } else {
    size_t point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) {
      out = fmt::format("{}{}", digits, std::string(point - digits.size(), '0'));
    } else {
      out = fmt::format("{}.{}", digits.substr(0, point), digits.substr(point));
    }
  }
  return neg ? fmt::format("-{}", out) : out;
}

namespace {

std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format("{:09}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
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

}  // namespace

std::string FormatTimestamp(TimeParts t) {
  return civil::RFC3339(t.seconds, t.nanos, civil::Fraction::kTrimmed);
}

std::string FormatDuration(TimeParts d) {
  bool neg = d.seconds < 0 || d.nanos < 0;
  uint64_t s = neg ? static_cast<uint64_t>(-(d.seconds + 0)) : static_cast<uint64_t>(d.seconds);
  int32_t n = d.nanos < 0 ? -d.nanos : d.nanos;
  return fmt::format("{}{}{}s", neg ? "-" : "", s, Fraction(n));
}

std::optional<TimeParts> ParseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se))
    return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return std::nullopt;
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  int64_t secs = civil::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return std::nullopt;
  return TimeParts{secs, nanos};
}

std::optional<TimeParts> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return TimeParts{};
  if (s.empty()) return std::nullopt;
  // Work in nanoseconds with 128 bits so that every valid duration fits.
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > (static_cast<__int128>(1) << 80)) return std::nullopt;
      ++i;
    }
    bool any = i > 0;
    __int128 frac = 0, frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac_scale < 1000000000000000000LL) {
          frac = frac * 10 + (s[i] - '0');
          frac_scale *= 10;
        }
        any = true;
        ++i;
      }
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    __int128 unit;
    if (s.starts_with("ns")) {
      unit = 1;
      s.remove_prefix(2);
    } else if (s.starts_with("us")) {
      unit = 1000;
      s.remove_prefix(2);
    } else if (s.starts_with("\xc2\xb5s")) {
      unit = 1000;
      s.remove_prefix(3);
    } else if (s.starts_with("ms")) {
      unit = 1000000;
      s.remove_prefix(2);
    } else if (s.starts_with("s")) {
      unit = 1000000000;
      s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      unit = 60LL * 1000000000;
      s.remove_prefix(1);
    } else if (s.starts_with("h")) {
      unit = 3600LL * 1000000000;
      s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total += whole * unit + frac * unit / frac_scale;
    if (total > kMaxDurationNanos) return std::nullopt;
  }
  if (neg) total = -total;
  return TimeParts{static_cast<int64_t>(total / 1000000000),
                   static_cast<int32_t>(total % 1000000000)};
}

namespace {

// Reads the transitions of a TZif file (version 2 or later, 64-bit section)
// and returns the UTC offset in force at `at`.
std::optional<int64_t> TzifOffset(const std::string& data, int64_t at) {
  auto be32 = [&](size_t p) -> int64_t {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(data[p])) << 24) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(data[p + 1])) << 16) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(data[p + 2])) << 8) |
                                static_cast<uint32_t>(static_cast<unsigned char>(data[p + 3])));
  };
  auto be64 = [&](size_t p) -> int64_t {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(be32(p))) << 32) |
                                static_cast<uint32_t>(be32(p + 4)));
  };
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0) return std::nullopt;
  auto counts = [&](size_t base, int64_t out[6]) {
    for (int i = 0; i < 6; ++i) out[i] = be32(base + 20 + 4 * static_cast<size_t>(i));
  };
  int64_t c[6];
  counts(0, c);
  // c: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  size_t v1 = 44 + static_cast<size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
  bool wide = data[4] >= '2' && data.size() >= v1 + 44;
  size_t base = 0;
  size_t tsize = 4;
  if (wide) {
    base = v1;
    counts(base, c);
    tsize = 8;
  }
  size_t times = base + 44;
  size_t idx = times + static_cast<size_t>(c[3]) * tsize;
  size_t types = idx + static_cast<size_t>(c[3]);
  if (types + static_cast<size_t>(c[4]) * 6 > data.size() || c[4] == 0) return std::nullopt;
  size_t type = 0;
  for (int64_t i = 0; i < c[3]; ++i) {
    int64_t t = tsize == 8 ? be64(times + static_cast<size_t>(i) * 8)
                           : be32(times + static_cast<size_t>(i) * 4);
    if (t > at) break;
    type = static_cast<unsigned char>(data[idx + static_cast<size_t>(i)]);
  }
  if (type >= static_cast<size_t>(c[4])) return std::nullopt;
  return be32(types + type * 6);
}

}  // namespace

std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t at) {
  if (zone == "UTC" || zone == "Z" || zone == "GMT") return 0;
  // A bare offset ("02:00") is east of UTC, as if written with "+".
  if (zone.size() == 5 && zone[2] == ':' && zone[0] >= '0' && zone[0] <= '9') {
    int h, m;
    if (!Digits(zone, 0, 2, &h) || !Digits(zone, 3, 2, &m) || h > 23 || m > 59) return std::nullopt;
    return h * 3600 + m * 60;
  }
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':') {
    int h, m;
    if (!Digits(zone, 1, 2, &h) || !Digits(zone, 4, 2, &m) || h > 23 || m > 59)
      return std::nullopt;
    return (h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // An IANA name: letters, digits, '_', '-', '+' and '/' between parts, never
  // "." or "..", so the name cannot leave the zone database.
  if (zone.empty() || zone.size() > 64 || zone[0] == '/') return std::nullopt;
  for (char ch : zone) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-' || ch == '+' || ch == '/';
    if (!ok) return std::nullopt;
  }
  std::ifstream in("/usr/share/zoneinfo/" + std::string(zone), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return TzifOffset(data, at);
}

}  // namespace wispen::cel
