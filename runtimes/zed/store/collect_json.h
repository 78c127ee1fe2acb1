// JSON field lists of the Zed Agent collector's cursor file and summary.
#pragma once

#include <tuple>

#include "runtimes/zed/store/collect.h"
#include "runtimes/zed/store/store_json.h"
#include "lib/json/mapping.h"

namespace wispen::zedsession {

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{
      json::Field{"updated_at_ms", &Cursor::updated_at_ms, json::kOmitEmpty},
      json::Field{"started", &Cursor::started, json::kOmitEmpty},
      json::Field{"hashes", &Cursor::hashes, json::kOmitEmpty},
      json::Field{"cumulative_tokens", &Cursor::cumulative_tokens, json::kOmitEmpty},
      json::Field{"request_tokens", &Cursor::request_tokens, json::kOmitEmpty},
      json::Field{"skipped", &Cursor::skipped, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sessions", &State::sessions}};
}

constexpr auto JsonFields(json::Tag<SummaryResult>) {
  return std::tuple_cat(
      sessionsync::SessionCountFields(),
      std::tuple{json::Field{"skipped", &SummaryResult::skipped, json::kOmitEmpty}},
      sessionsync::RetentionFields());
}

}  // namespace wispen::zedsession
