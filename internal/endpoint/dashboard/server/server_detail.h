#pragma once

#include <string>
#include <string_view>

#include "lib/json/writer.h"

// Text helpers the dashboard server sources share.
namespace wispen::endpoint::dashboard::server::detail {

inline std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

}  // namespace wispen::endpoint::dashboard::server::detail
