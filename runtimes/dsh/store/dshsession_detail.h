#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "lib/sys/sys.h"

// Text helpers the dshsession sources share.
namespace wispen::dshsession::detail {

inline bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

inline std::string Lower(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace wispen::dshsession::detail
