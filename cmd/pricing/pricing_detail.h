// What the pricing commands share: the flags that choose the overrides file,
// the JSON records of the catalog and overrides, and the table layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pricing/pricing.h"
#include "lib/cli/cli.h"
#include "lib/json/value.h"
#include "lib/tabwriter/tabwriter.h"

namespace wispen::cmd::pricingcmd {

inline constexpr tabwriter::Options kTable{
    .min_width = 2, .tab_width = 4, .padding = 2, .pad_char = ' '};

// A rate in microdollars per million tokens as dollars: six decimals with
// trailing zeros removed while more than two remain (3.00, 0.075).
std::string usdPerMTok(int64_t micro);
std::string usdPerMTokOr(int64_t micro, std::string_view fallback);
// Dollars per million tokens; the cache rates left out when unpublished.
json::Value RatesUSDPerMTok(const pricing::RateSet& r);
json::Value BandsJSON(const std::vector<pricing::Band>& bands);
json::Value Strings(const std::vector<std::string>& items);
json::Value CatalogJSON(const pricing::Catalog& c);
// The overrides record of a Pricer: the file in force, or the one that could
// not be used and why; null when neither.
json::Value OverridesJSON(const pricing::Pricer& p);

struct OverridesChoice {
  std::filesystem::path path;
  bool explicit_path = false;
};

bool pricingUserMode(const cli::Command& cmd);
OverridesChoice pricingOverridesPath(const cli::Command& cmd);
pricing::LoadedPricer pricingLoad(const OverridesChoice& choice);
bool JSONFlag(const cli::Command& cmd);
void pricingFooter(cli::Writer& out, const pricing::Pricer& p);

// The commands' run functions: show and list (show_list.cc), info and
// validate (pricing.cc).
Status runShow(cli::Command& cmd, const std::vector<std::string>& args);
Status runList(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace wispen::cmd::pricingcmd
