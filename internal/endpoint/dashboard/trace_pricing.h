// What the trace diff asks of pricing and token aggregation, as replaceable
// function values: the price catalog, the mode's overrides path, the pricer
// over both, and the token totals of a list of events. The first three point
// at the pricing package, Aggregate at the token report's aggregation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/pricing/pricing.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::dashboard::diffpricing {

// Provenance of the overrides file a diff was priced with.
struct PricingOverrides {
  std::string path;
  std::string sha256;  // omitted when empty
  int64_t models = 0;
  int64_t aliases = 0;
  std::string error;  // omitted when empty
};

// The totals of a token report that the diff reads.
struct AggregateTotals {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_input_tokens = 0,
          cache_creation_input_tokens = 0, cache_creation_1h_input_tokens = 0,
          reasoning_output_tokens = 0;
  double cost_usd = 0;            // reported cost
  double estimated_cost_usd = 0;  // list-price estimate
  double effective_cost_usd = 0;
  std::string cost_source;
};

// The totals of the token report of `events` priced with `pricer`: usage
// de-duplicated across channels, every request priced once.
AggregateTotals TokenReportTotals(const std::vector<morvellanobserve::Event>& events,
                              const pricing::Pricer& pricer);

extern std::function<pricing::Catalog()> Default;
extern std::function<std::filesystem::path(bool)> DefaultOverridesPath;
extern std::function<pricing::LoadedPricer(pricing::Catalog, const std::filesystem::path&, bool)>
    LoadPricer;
extern std::function<AggregateTotals(const std::vector<morvellanobserve::Event>&,
                                     const pricing::Pricer&)>
    Aggregate;

}  // namespace wispen::endpoint::dashboard::diffpricing
