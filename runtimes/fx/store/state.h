// The fx collector's cursor file, fx.json: per session the log generation
// and the highest frame sequence number handled. Loaded without a lock, as a
// status report or discovery reads it while a sync may be writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::fxsession {

// How far one session has been collected.
struct Cursor {
  std::string generation;  // the generation in which last_seq counts
  uint64_t last_seq = 0;
  bool started = false;
  int64_t updated_at_ms = 0;
};

// Version 1 and one cursor per session id.
struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;
};

// .wispen/endpoint/state/fx.json in the home, or wispen/endpoint/state/fx.json
// below the temporary folder when the home is blank.
std::string DefaultStatePath();
// fx.json in the system base's state folder.
std::string SystemStatePath();
// Empty path or missing file: a fresh state. Not JSON: "read fx collector
// state PATH: ...". A newer version is refused; another version or no
// "sessions": a fresh state.
Result<State> LoadState(const std::string& path);
// Empty path: nothing. Otherwise stamps version 1 and replaces the file.
Status SaveState(const std::string& path, State& state);

}  // namespace wispen::fxsession
