// `wispen token-usage`: the token usage report and the capture coverage over
// the runtime log.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"

namespace wispen::cmd {

// The report's read of the log into `builder`: what
// endpoint::dashboard::StreamTokenReport hands over with the walk's cut set
// to tokens::SlimForUsage and its prepare step to PrepareTokenRecord (the
// same events, places and context list), on the walk's threads, with each
// line decoded only as far as the report reads it.
Status StreamTokenUsage(const std::filesystem::path& log_path, endpoint::dashboard::EventQuery query,
                        const endpoint::dashboard::TokenReadOptions& options, tokens::ReportBuilder& builder);

// The runtime configuration files the inventory lists, for the coverage's
// "installed" column: every configuration of an inventory scan with default
// options (the current user's home, the working directory, all runtimes).
std::vector<tokens::InstalledConfig> DefaultTokenUsageInstalledConfigs();
inline std::function<std::vector<tokens::InstalledConfig>()> tokenUsageInstalledConfigs =
    DefaultTokenUsageInstalledConfigs;

}  // namespace wispen::cmd
