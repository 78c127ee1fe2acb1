#pragma once

#include <string_view>

#include "lib/sys/sys.h"

// Helpers the copilotsession sources share.
namespace wispen::copilotsession::detail {

inline bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

}  // namespace wispen::copilotsession::detail
