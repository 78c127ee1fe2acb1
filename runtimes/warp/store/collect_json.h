// JSON field lists of the Warp collector's cursor file and summary.
#pragma once

#include <tuple>

#include "runtimes/warp/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::warpsession {

constexpr auto JsonFields(json::Tag<EmittedFrom>) {
  return json::List{json::Field{"t", &EmittedFrom::t, json::kOmitEmpty},
                    json::Field{"m", &EmittedFrom::m, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"updated_at_ms", &Cursor::updated_at_ms, json::kOmitEmpty},
                    json::Field{"emitted", &Cursor::emitted, json::kOmitEmpty},
                    json::Field{"pending", &Cursor::pending, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sessions", &State::sessions}};
}

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(
      std::tuple{json::Field{"databases", &Summary::databases}}, sessionsync::SessionCountFields(),
      std::tuple{json::Field{"malformed_tasks", &Summary::malformed_tasks},
                 json::Field{"oversized_tasks", &Summary::oversized_tasks},
                 json::Field{"delegated_sessions", &Summary::delegated_sessions},
                 json::Field{"pending_sessions", &Summary::pending_sessions}},
      sessionsync::RetentionFields());
}

}  // namespace wispen::warpsession
