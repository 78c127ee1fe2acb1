#pragma once

#include <string>
#include <string_view>

#include "lib/sys/sys.h"

// Text helpers the zedsession sources share.
namespace wispen::zedsession::detail {

inline std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

}  // namespace wispen::zedsession::detail
