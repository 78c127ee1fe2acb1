// The JSON members of a LineCursor in a cursor file; included only by the
// files that encode or decode one.
#pragma once

#include <tuple>

#include "internal/sessionsync/line_cursor.h"
#include "lib/json/mapping.h"

namespace wispen::sessionsync {

constexpr auto JsonFields(json::Tag<LineCursor>) {
  return json::List{json::Field{"last_line", &LineCursor::last_line},
                    json::Field{"started", &LineCursor::started},
                    json::Field{"mod_time_ms", &LineCursor::mod_time_ms, json::kOmitEmpty},
                    json::Field{"size_bytes", &LineCursor::size_bytes, json::kOmitEmpty}};
}

}  // namespace wispen::sessionsync
