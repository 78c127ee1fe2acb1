// The lens data: the one record a lens receives from the dashboard, a trace
// bundle with the rule findings over its records, its runtime's token
// coverage and usage, and whether the event list was cut to its size
// budget. Plain data; the JSON field lists are in lens_data_json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::morvellanobserve {

inline constexpr std::string_view kLensDataAPIVersion = "wispen.lens.v1";

struct LensFindingV1 {
  std::string rule_id, title, severity, posture;
  std::string reason;                           // omitted when empty
  std::map<std::string, std::string> taxonomy;  // omitted when empty
  std::vector<std::string> event_ids;           // always written
};

struct LensFindingsV1 {
  int64_t rules_evaluated = 0;
  std::vector<LensFindingV1> items;  // always written
  std::vector<std::string> skipped, invalid, failed;  // omitted when empty
};

struct LensTokenCoverageV1 {
  std::string harness, status, expectation;
  std::string reason;  // omitted when empty
};

// The seven usage counters and the reported cost.
struct LensTokenTotalsV1 {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_input_tokens = 0,
          cache_creation_input_tokens = 0, cache_creation_1h_input_tokens = 0,
          reasoning_output_tokens = 0;
  double cost_usd = 0;
};

struct LensTokenModelV1 {
  std::string model;
  LensTokenTotalsV1 usage;
  int64_t events = 0;
};

struct LensTokenUsageV1 {
  LensTokenTotalsV1 totals;
  int64_t events_with_usage = 0;
  std::vector<LensTokenModelV1> by_model;  // omitted when empty
};

struct LensDataV1 {
  std::string api_version;
  TraceBundleV1 trace;
  std::optional<LensFindingsV1> findings;
  std::optional<LensTokenCoverageV1> token_coverage;
  std::optional<LensTokenUsageV1> token_usage;
  bool truncated = false;  // always written
};

}  // namespace wispen::morvellanobserve
