// The shared parser of --since / --until style flags.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::cmd {

// Parses a time flag's value relative to `now`. Accepts, after trimming: a
// non-negative duration ("90s", "1h30m": now minus it), whole days "7d" (0 to
// 106751: now minus that many 24-hour days), a date "2026-01-02" (local
// midnight) or an RFC 3339 time. Blank means unset (nullopt, no error).
// Anything else fails with "invalid <name> "<value>": use a duration such as
// 24h or 7d, a date YYYY-MM-DD, or RFC3339".
Result<std::optional<std::chrono::system_clock::time_point>> parseTimeFlag(
    std::string_view name, std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace wispen::cmd
