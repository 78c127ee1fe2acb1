// The JSON members of a PathCursors cursor file ("version", "files"); included
// only by the files that encode or decode one.
#pragma once

#include <concepts>

#include "internal/sessionsync/path_cursors.h"
#include "lib/json/mapping.h"

namespace wispen::sessionsync {

// For PathCursors and every state derived from it.
template <class S>
  requires std::derived_from<S, PathCursors<typename S::cursor_type>>
constexpr auto JsonFields(json::Tag<S>) {
  using Base = PathCursors<typename S::cursor_type>;
  return json::List{json::Field{"version", &Base::version}, json::Field{"files", &Base::files}};
}

}  // namespace wispen::sessionsync
