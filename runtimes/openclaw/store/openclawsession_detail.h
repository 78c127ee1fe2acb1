#pragma once

#include <cctype>
#include <string>
#include <string_view>

// Text helpers the openclawsession sources share.
namespace wispen::openclawsession::detail {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace wispen::openclawsession::detail
