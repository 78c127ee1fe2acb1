// `wispen token-usage`: the token usage report and the capture coverage over
// the runtime log.
#pragma once

#include <functional>
#include <vector>

#include "internal/tokens/tokens.h"

namespace wispen::cmd {

// The runtime configuration files the inventory lists, for the coverage's
// "installed" column: every configuration of an inventory scan with default
// options (the current user's home, the working directory, all runtimes).
std::vector<tokens::InstalledConfig> DefaultTokenUsageInstalledConfigs();
inline std::function<std::vector<tokens::InstalledConfig>()> tokenUsageInstalledConfigs =
    DefaultTokenUsageInstalledConfigs;

}  // namespace wispen::cmd
