// Text forms of values used by the string conversions and by messages:
// quoted strings, doubles, RFC 3339 timestamps and durations, and the
// calendar arithmetic behind the timestamp accessors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cel/value.h"

namespace wispen::cel {

// Smallest and largest valid timestamps: 0001-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999999999Z, in Unix seconds.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;
// Durations hold a signed 64-bit count of nanoseconds, about 292 years
// either way; a result beyond that is an error, never a wrapped value.
inline constexpr int64_t kMaxDurationNanos = INT64_MAX;

// `s` in double quotes with backslash escapes for quotes, backslashes and
// control characters.
std::string QuoteString(std::string_view s);

// The shortest text that reads back as `d`, in exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1.5", "100"); "NaN", "+Inf",
// "-Inf" for the special values.
std::string FormatDouble(double d);

// RFC 3339 in UTC with the fraction trimmed of trailing zeros.
std::string FormatTimestamp(TimeParts t);
// Seconds with an exact trimmed fraction and an "s" suffix ("1.5s", "-3600s").
std::string FormatDuration(TimeParts d);

// Parses RFC 3339 ("2009-02-13T23:31:30.5Z", "...+01:00"); nullopt when the
// text is malformed or the time is out of range.
std::optional<TimeParts> ParseTimestamp(std::string_view text);
// Parses a duration such as "1h2m3.5s", "-1.5s", "100ms" (units h, m, s, ms,
// us, ns); nullopt when malformed or out of range.
std::optional<TimeParts> ParseDuration(std::string_view text);

// The offset from UTC in seconds of a time zone written "UTC", "Z",
// "+HH:MM" / "-HH:MM", or an IANA name found in the system's zone database,
// at the instant `at`; nullopt when unknown.
std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t at);

}  // namespace wispen::cel
