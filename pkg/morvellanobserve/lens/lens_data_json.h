// JSON field lists of the lens data records (include only where they are
// encoded or decoded).
#pragma once

#include <tuple>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/lens/lens_data.h"

namespace wispen::morvellanobserve {

constexpr auto JsonFields(json::Tag<LensFindingV1>) {
  using R = LensFindingV1;
  return json::List{json::Field{"rule_id", &R::rule_id},
                    json::Field{"title", &R::title},
                    json::Field{"severity", &R::severity},
                    json::Field{"posture", &R::posture},
                    json::Field{"reason", &R::reason, json::kOmitEmpty},
                    json::Field{"taxonomy", &R::taxonomy, json::kOmitEmpty},
                    json::Field{"event_ids", &R::event_ids}};
}
constexpr auto JsonFields(json::Tag<LensFindingsV1>) {
  using R = LensFindingsV1;
  return json::List{json::Field{"rules_evaluated", &R::rules_evaluated},
                    json::Field{"items", &R::items},
                    json::Field{"skipped", &R::skipped, json::kOmitEmpty},
                    json::Field{"invalid", &R::invalid, json::kOmitEmpty},
                    json::Field{"failed", &R::failed, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<LensTokenCoverageV1>) {
  using R = LensTokenCoverageV1;
  return json::List{json::Field{"harness", &R::harness}, json::Field{"status", &R::status},
                    json::Field{"expectation", &R::expectation},
                    json::Field{"reason", &R::reason, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<LensTokenTotalsV1>) {
  using R = LensTokenTotalsV1;
  return json::List{json::Field{"input_tokens", &R::input_tokens},
                    json::Field{"output_tokens", &R::output_tokens},
                    json::Field{"cache_read_input_tokens", &R::cache_read_input_tokens},
                    json::Field{"cache_creation_input_tokens", &R::cache_creation_input_tokens},
                    json::Field{"cache_creation_1h_input_tokens", &R::cache_creation_1h_input_tokens},
                    json::Field{"reasoning_output_tokens", &R::reasoning_output_tokens},
                    json::Field{"cost_usd", &R::cost_usd}};
}
constexpr auto JsonFields(json::Tag<LensTokenModelV1>) {
  using R = LensTokenModelV1;
  return json::List{json::Field{"model", &R::model}, json::Field{"usage", &R::usage},
                    json::Field{"events", &R::events}};
}
constexpr auto JsonFields(json::Tag<LensTokenUsageV1>) {
  using R = LensTokenUsageV1;
  return json::List{json::Field{"totals", &R::totals},
                    json::Field{"events_with_usage", &R::events_with_usage},
                    json::Field{"by_model", &R::by_model, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<LensDataV1>) {
  using R = LensDataV1;
  return json::List{json::Field{"api_version", &R::api_version},
                    json::Field{"trace", &R::trace},
                    json::Field{"findings", &R::findings, json::kOmitEmpty},
                    json::Field{"token_coverage", &R::token_coverage, json::kOmitEmpty},
                    json::Field{"token_usage", &R::token_usage, json::kOmitEmpty},
                    json::Field{"truncated", &R::truncated}};
}

}  // namespace wispen::morvellanobserve
