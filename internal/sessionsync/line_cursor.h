// The cursor of a collector over JSON-lines session files that are only
// ever appended to: how far one file has been read, and its time and size
// when it was. Its JSON members are in line_cursor_json.h.
#pragma once

#include <cstdint>

namespace wispen::sessionsync {

// How far one session file has been collected: the last line read, whether
// its session start went out, and the file's modification time and size at
// that read.
struct LineCursor {
  int64_t last_line = 0;
  bool started = false;
  int64_t mod_time_ms = 0;
  int64_t size_bytes = 0;
};

}  // namespace wispen::sessionsync
