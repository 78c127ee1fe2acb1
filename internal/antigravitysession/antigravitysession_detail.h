#pragma once

#include <string>
#include <vector>

// Values the antigravitysession sources share.
namespace wispen::antigravitysession::detail {

inline const std::vector<std::string> kPragmas = {"busy_timeout(1000)"};

}  // namespace wispen::antigravitysession::detail
