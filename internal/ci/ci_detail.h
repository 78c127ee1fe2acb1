#pragma once

#include <string>
#include <string_view>

#include "lib/sys/sys.h"

// Text helpers the ci sources share.
namespace wispen::ci::detail {

inline bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

inline std::string Trimmed(std::string_view s) { return std::string(sys::TrimSpace(s)); }

}  // namespace wispen::ci::detail
