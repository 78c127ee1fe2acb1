#pragma once

#include <string>

// Path helpers the harness2session sources share.
namespace wispen::harness2session::detail {

inline std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace wispen::harness2session::detail
