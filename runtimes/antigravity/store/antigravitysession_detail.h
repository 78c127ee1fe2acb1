#pragma once

#include <string_view>

// Values the antigravitysession sources share.
namespace wispen::antigravitysession::detail {

// Given to each open (a global vector would be built at every start).
inline constexpr std::string_view kPragma = "busy_timeout(1000)";

}  // namespace wispen::antigravitysession::detail
