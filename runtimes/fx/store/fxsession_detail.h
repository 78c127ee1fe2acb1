#pragma once

#include <string_view>

#include "lib/sys/sys.h"

// Text helpers the fxsession sources share.
namespace wispen::fxsession::detail {

inline bool blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

}  // namespace wispen::fxsession::detail
