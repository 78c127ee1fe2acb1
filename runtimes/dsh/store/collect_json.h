// The JSON field lists of the pass summary and the cursor file.
#pragma once

#include <tuple>

#include "runtimes/dsh/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::dshsession {

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(
      std::tuple{json::Field{"sessions", &Summary::sessions},
                 json::Field{"sessions_changed", &Summary::sessions_changed},
                 json::Field{"events_emitted", &Summary::events_emitted},
                 json::Field{"spool_events", &Summary::spool_events, json::kOmitEmpty},
                 json::Field{"spool_rejected", &Summary::spool_rejected, json::kOmitEmpty},
                 json::Field{"errors", &Summary::errors},
                 json::Field{"malformed_lines", &Summary::malformed_lines},
                 json::Field{"partial_sessions", &Summary::partial_sessions}},
      sessionsync::RetentionFields());
}

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_line", &Cursor::last_line},
                    json::Field{"started", &Cursor::started},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty},
                    json::Field{"mod_time_ms", &Cursor::mod_time_ms, json::kOmitEmpty},
                    json::Field{"events", &Cursor::events, json::kOmitEmpty},
                    json::Field{"partial_tail", &Cursor::partial_tail, json::kOmitEmpty},
                    json::Field{"partial_frame", &Cursor::partial_frame, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sources", &State::sources}};
}

}  // namespace wispen::dshsession
