// JSON field lists of the trace diff records and of the share staleness a
// trace fold carries. Included only by the files that encode or decode them.
#pragma once

#include <concepts>
#include <string>
#include <tuple>
#include <vector>

#include "internal/endpoint/dashboard/traces.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::dashboard {

namespace diffpricing {
template <std::same_as<PricingOverrides> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"path", &R::path},
                    json::Field{"sha256", &R::sha256, json::kOmitEmpty},
                    json::Field{"models", &R::models}, json::Field{"aliases", &R::aliases},
                    json::Field{"error", &R::error, json::kOmitEmpty}};
}
}  // namespace diffpricing

template <std::same_as<TraceDiffNamedCountV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"name", &R::name}, json::Field{"count", &R::count}};
}
template <std::same_as<TraceDiffCommandCountV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"command", &R::command}, json::Field{"count", &R::count},
                    json::Field{"failed", &R::failed, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffTokensV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{
      json::Field{"input_tokens", &R::input_tokens},
      json::Field{"output_tokens", &R::output_tokens},
      json::Field{"cache_read_input_tokens", &R::cache_read_input_tokens},
      json::Field{"cache_creation_input_tokens", &R::cache_creation_input_tokens},
      json::Field{"cache_creation_1h_input_tokens", &R::cache_creation_1h_input_tokens,
                  json::kOmitEmpty},
      json::Field{"reasoning_output_tokens", &R::reasoning_output_tokens, json::kOmitEmpty},
      json::Field{"total_tokens", &R::total_tokens},
      json::Field{"reported_cost_usd", &R::reported_cost_usd, json::kOmitEmpty},
      json::Field{"estimated_cost_usd", &R::estimated_cost_usd, json::kOmitEmpty},
      json::Field{"effective_cost_usd", &R::effective_cost_usd, json::kOmitEmpty},
      json::Field{"cost_source", &R::cost_source, json::kOmitEmpty},
      json::Field{"source", &R::source},
      json::Field{"approximate", &R::approximate, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffTokensDeltaV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{
      json::Field{"input_tokens", &R::input_tokens},
      json::Field{"output_tokens", &R::output_tokens},
      json::Field{"cache_read_input_tokens", &R::cache_read_input_tokens},
      json::Field{"cache_creation_input_tokens", &R::cache_creation_input_tokens},
      json::Field{"cache_creation_1h_input_tokens", &R::cache_creation_1h_input_tokens,
                  json::kOmitEmpty},
      json::Field{"reasoning_output_tokens", &R::reasoning_output_tokens, json::kOmitEmpty},
      json::Field{"total_tokens", &R::total_tokens},
      json::Field{"reported_cost_usd", &R::reported_cost_usd, json::kOmitEmpty},
      json::Field{"estimated_cost_usd", &R::estimated_cost_usd, json::kOmitEmpty},
      json::Field{"effective_cost_usd", &R::effective_cost_usd, json::kOmitEmpty},
      json::Field{"approximate", &R::approximate, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffSideV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"trace", &R::trace},
                    json::Field{"tokens", &R::tokens},
                    json::Field{"tool_calls", &R::tool_calls},
                    json::Field{"failed_tools", &R::failed_tools},
                    json::Field{"error_events", &R::error_events},
                    json::Field{"tools", &R::tools, json::kOmitEmpty},
                    json::Field{"commands_total", &R::commands_total},
                    json::Field{"commands", &R::commands, json::kOmitEmpty},
                    json::Field{"files_touched", &R::files_touched, json::kOmitEmpty},
                    json::Field{"files_modified", &R::files_modified, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffTokensCompareV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"a", &R::a}, json::Field{"b", &R::b},
                    json::Field{"delta", &R::delta}};
}
template <std::same_as<TraceDiffPricingV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"overrides", &R::overrides, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffCountRowV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"name", &R::name}, json::Field{"a", &R::a}, json::Field{"b", &R::b},
                    json::Field{"delta", &R::delta}};
}
template <std::same_as<TraceDiffToolComparisonV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"total_a", &R::total_a},
                    json::Field{"total_b", &R::total_b},
                    json::Field{"delta", &R::delta},
                    json::Field{"failed_tools_a", &R::failed_tools_a},
                    json::Field{"failed_tools_b", &R::failed_tools_b},
                    json::Field{"failed_delta", &R::failed_delta},
                    json::Field{"error_events_a", &R::error_events_a},
                    json::Field{"error_events_b", &R::error_events_b},
                    json::Field{"errors_delta", &R::errors_delta},
                    json::Field{"by_tool", &R::by_tool, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffCommandRowV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"command", &R::command},
                    json::Field{"count_a", &R::count_a},
                    json::Field{"count_b", &R::count_b},
                    json::Field{"delta", &R::delta},
                    json::Field{"failed_a", &R::failed_a, json::kOmitEmpty},
                    json::Field{"failed_b", &R::failed_b, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffCommandComparisonV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"total_a", &R::total_a},
                    json::Field{"total_b", &R::total_b},
                    json::Field{"delta", &R::delta},
                    json::Field{"failed_a", &R::failed_a},
                    json::Field{"failed_b", &R::failed_b},
                    json::Field{"only_a", &R::only_a, json::kOmitEmpty},
                    json::Field{"only_b", &R::only_b, json::kOmitEmpty},
                    json::Field{"both", &R::both, json::kOmitEmpty},
                    json::Field{"rows", &R::rows, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffSetV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"only_a", &R::only_a, json::kOmitEmpty},
                    json::Field{"only_b", &R::only_b, json::kOmitEmpty},
                    json::Field{"both", &R::both, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffFilesComparisonV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"touched", &R::touched}, json::Field{"modified", &R::modified}};
}
template <std::same_as<TraceDiffEventComparisonV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"total_a", &R::total_a}, json::Field{"total_b", &R::total_b},
                    json::Field{"delta", &R::delta},
                    json::Field{"by_type", &R::by_type, json::kOmitEmpty}};
}
template <std::same_as<TraceDiffResultV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{
      json::Field{"a", &R::a},           json::Field{"b", &R::b},
      json::Field{"tokens", &R::tokens}, json::Field{"pricing", &R::pricing, json::kOmitEmpty},
      json::Field{"tools", &R::tools},   json::Field{"commands", &R::commands},
      json::Field{"files", &R::files},   json::Field{"events", &R::events}};
}

// The stored form of a fold's share staleness (sets as sorted lists).
struct traceShareRecord {
  std::vector<std::string> share_calls;
  std::vector<std::string> share_prompts;
  bool share_call_pending = false;
  bool quiet_since_share = false;
};
template <std::same_as<traceShareRecord> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"share_calls", &R::share_calls, json::kOmitEmpty},
                    json::Field{"share_prompts", &R::share_prompts, json::kOmitEmpty},
                    json::Field{"share_call_pending", &R::share_call_pending, json::kOmitEmpty},
                    json::Field{"quiet_since_share", &R::quiet_since_share, json::kOmitEmpty}};
}
struct traceStalenessRecord {
  std::string last_activity;
  std::string last_share_record;
  traceShareRecord share;
};
template <std::same_as<traceStalenessRecord> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"last_activity", &R::last_activity, json::kOmitEmpty},
                    json::Field{"last_share_record", &R::last_share_record, json::kOmitEmpty},
                    json::Field{"share", &R::share}};
}

inline traceStalenessRecord StalenessRecord(const traceStaleness& s) {
  return {s.last_activity,
          s.last_share_record,
          {{s.share.share_calls.begin(), s.share.share_calls.end()},
           {s.share.share_prompts.begin(), s.share.share_prompts.end()},
           s.share.share_call_pending,
           s.share.quiet_since_share}};
}
inline traceStaleness StalenessFromRecord(const traceStalenessRecord& r) {
  traceStaleness s;
  s.last_activity = r.last_activity;
  s.last_share_record = r.last_share_record;
  s.share.share_calls = {r.share.share_calls.begin(), r.share.share_calls.end()};
  s.share.share_prompts = {r.share.share_prompts.begin(), r.share.share_prompts.end()};
  s.share.share_call_pending = r.share.share_call_pending;
  s.share.quiet_since_share = r.share.quiet_since_share;
  return s;
}

}  // namespace wispen::endpoint::dashboard
