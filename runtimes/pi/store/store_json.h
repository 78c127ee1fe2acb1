// The JSON field lists of the cursor file's records.
#pragma once

#include <tuple>

#include "runtimes/pi/store/store.h"
#include "internal/sessionsync/line_cursor_json.h"
#include "lib/json/mapping.h"

namespace wispen::pisession {

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version}, json::Field{"files", &State::files}};
}

}  // namespace wispen::pisession
