#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "lib/sys/sys.h"

// Text helpers the hermessession sources share.
namespace wispen::hermessession::detail {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

}  // namespace wispen::hermessession::detail
