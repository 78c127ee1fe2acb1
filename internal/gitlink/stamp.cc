#include <fmt/format.h>

#include "internal/gitlink/records.h"
#include "lib/civil/civil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::gitlink {

namespace {

std::string FormatRFC3339(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  return civil::RFC3339(unix_seconds, nanos, civil::Fraction::kTrimmed, offset_seconds);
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
