#pragma once

#include <string_view>

#include "lib/sys/sys.h"

// Helpers the codexsession sources share.
namespace wispen::codexsession::detail {

inline bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

}  // namespace wispen::codexsession::detail
