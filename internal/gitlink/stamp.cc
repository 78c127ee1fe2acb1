#include <fmt/format.h>

#include "internal/gitlink/records.h"
#include "lib/civil/civil.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::gitlink {

namespace {

std::string FormatRFC3339(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  int64_t local = unix_seconds + offset_seconds;
  int64_t days = civil::FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  civil::Date d = civil::CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace

Stamp::Stamp(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds)
    : unix_seconds_(unix_seconds),
      nanos_(nanos),
      offset_seconds_(offset_seconds),
      text_(FormatRFC3339(unix_seconds, nanos, offset_seconds)) {}

Stamp Stamp::Add(int64_t nanos) const {
  __int128 total = UnixNanos() + nanos;
  __int128 secs = total / 1000000000;
  __int128 rem = total % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return Stamp(static_cast<int64_t>(secs), static_cast<int32_t>(rem), offset_seconds_);
}

Stamp& Stamp::operator=(std::string text) {
  auto t = morvellanobserve::DefaultParseTimestamp(text);
  *this = t ? Stamp(t->unix_seconds, t->nanos, t->offset_seconds) : Stamp();
  return *this;
}

}  // namespace wispen::gitlink
