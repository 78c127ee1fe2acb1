// The JSON field lists of the cursor file's records.
#pragma once

#include <tuple>

#include "runtimes/copilot/store/store.h"
#include "internal/sessionsync/path_cursors_json.h"
#include "lib/json/mapping.h"

namespace wispen::copilotsession {

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_line", &Cursor::last_line},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty},
                    json::Field{"mtime_unix_ms", &Cursor::mtime_unix_ms, json::kOmitEmpty},
                    json::Field{"started", &Cursor::started, json::kOmitEmpty},
                    json::Field{"partial_tail", &Cursor::partial_tail, json::kOmitEmpty}};
}

}  // namespace wispen::copilotsession
