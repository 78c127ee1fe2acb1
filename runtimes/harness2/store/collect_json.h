// The JSON field lists of the run summary and the cursor file.
#pragma once

#include <tuple>

#include "runtimes/harness2/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::harness2session {

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(std::tuple{json::Field{"roots", &Summary::roots},
                                   json::Field{"trajectories", &Summary::trajectories},
                                   json::Field{"files_changed", &Summary::files_changed},
                                   json::Field{"events_emitted", &Summary::events_emitted},
                                   json::Field{"errors", &Summary::errors},
                                   json::Field{"malformed_lines", &Summary::malformed_lines},
                                   json::Field{"partial_files", &Summary::partial_files}},
                        sessionsync::RetentionFields());
}

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"session_id", &Cursor::session_id, json::kOmitEmpty},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty},
                    json::Field{"mod_time_unix_ms", &Cursor::mod_time_unix_ms, json::kOmitEmpty},
                    json::Field{"line", &Cursor::line, json::kOmitEmpty},
                    json::Field{"started", &Cursor::started, json::kOmitEmpty},
                    json::Field{"events", &Cursor::events, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"roots", &State::roots, json::kOmitEmpty},
                    json::Field{"files", &State::files}};
}

}  // namespace wispen::harness2session
