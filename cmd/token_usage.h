// `wispen token-usage`: the token usage report and the capture coverage over
// the runtime log.
#pragma once

#include <functional>
#include <vector>

#include "internal/tokens/tokens.h"

namespace wispen::cmd {

// The runtime configuration files the inventory lists, for the coverage's
// "installed" column. Until the inventory scan is wired in, it lists none.
inline std::function<std::vector<tokens::InstalledConfig>()> tokenUsageInstalledConfigs =
    [] { return std::vector<tokens::InstalledConfig>{}; };

}  // namespace wispen::cmd
