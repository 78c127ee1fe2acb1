// JSON field lists of the Cursor collector's cursor file and summary.
#pragma once

#include <tuple>

#include "runtimes/cursor/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::cursorsession {

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_order", &Cursor::last_order},
                    json::Field{"updated_at_ms", &Cursor::updated_at_ms, json::kOmitEmpty},
                    json::Field{"compaction_id", &Cursor::compaction_id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version}, json::Field{"traces", &State::traces}};
}

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(sessionsync::TraceCountFields(),
                        std::tuple{json::Field{"malformed_items", &Summary::malformed_items}},
                        sessionsync::RetentionFields());
}

}  // namespace wispen::cursorsession
