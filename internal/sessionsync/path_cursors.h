// The cursor file of a collector that keeps one cursor per session file:
// its version and the cursors by the file's path. Its JSON members are in
// path_cursors_json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace wispen::sessionsync {

// One `Cursor` per session file, by path; `files` is absent in a file that
// holds none (a load through a state file of version 1 makes it present). A
// collector whose state has operations of its own derives from it.
template <class Cursor>
struct PathCursors {
  using cursor_type = Cursor;
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> files;
};

}  // namespace wispen::sessionsync
