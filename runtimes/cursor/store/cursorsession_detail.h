#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "runtimes/cursor/store/records.h"

// Text helpers the cursorsession sources share.
namespace wispen::cursorsession::detail {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool Blank(std::string_view s) { return TrimUnicode(s).empty(); }

}  // namespace wispen::cursorsession::detail
