#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"

// Flag and text helpers the command files share.
namespace wispen::cmd::detail {

inline bool flagBool(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f && f->Bool();
}

inline std::string flagString(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f ? f->String() : std::string();
}

inline std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

inline constexpr std::string_view kElevationHint = "run this as root (for example with sudo)";

inline constexpr std::string_view kWindowsElevationHint =
    "run this from an elevated shell (right-click the terminal and choose Run as administrator)";

}  // namespace wispen::cmd::detail
