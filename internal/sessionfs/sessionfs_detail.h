#pragma once

#include <string>

// Path helpers the sessionfs sources share.
namespace wispen::sessionfs::detail {

inline std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace wispen::sessionfs::detail
