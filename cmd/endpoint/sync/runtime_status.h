// Helpers shared by the status commands of the Zed, Devin CLI, Antigravity,
// Factory and Prime collectors.
#pragma once

#include <cstdint>
#include <string>

namespace wispen::cmd {

// Milliseconds since the epoch as RFC 3339 at whole seconds in UTC
// ("2025-01-02T03:04:05Z"); empty for 0 or less.
std::string statusUTCSeconds(int64_t unix_ms);

}  // namespace wispen::cmd
