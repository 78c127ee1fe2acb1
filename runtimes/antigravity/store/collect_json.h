// JSON field lists of the Antigravity CLI collector's cursor file and summary.
#pragma once

#include <tuple>

#include "runtimes/antigravity/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::antigravitysession {

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"updated_at_ms", &Cursor::updated_at_ms, json::kOmitEmpty},
                    json::Field{"events", &Cursor::events, json::kOmitEmpty},
                    json::Field{"line", &Cursor::line, json::kOmitEmpty},
                    json::Field{"started", &Cursor::started, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sessions", &State::sessions}};
}

constexpr auto JsonFields(json::Tag<SummaryResult>) {
  return std::tuple_cat(
      sessionsync::SessionCountFields(),
      std::tuple{json::Field{"malformed_lines", &SummaryResult::malformed_lines},
                 json::Field{"events_suppressed_live", &SummaryResult::events_suppressed_live}},
      sessionsync::RetentionFields());
}

}  // namespace wispen::antigravitysession
