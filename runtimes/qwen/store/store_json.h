// The JSON field lists of the cursor file's records.
#pragma once

#include <tuple>

#include "internal/sessionsync/line_cursor_json.h"
#include "lib/json/mapping.h"
#include "runtimes/qwen/store/store.h"

namespace wispen::qwensession {

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version}, json::Field{"files", &State::files}};
}

}  // namespace wispen::qwensession
