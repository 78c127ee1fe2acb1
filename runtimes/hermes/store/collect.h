// One collection pass of the Hermes Agent collector: list the state
// database's sessions, keep the recent ones, read each session's messages
// past its cursor, map them, emit the events through the sink and save the
// cursors. A pass that stops part way keeps exactly what reached the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "runtimes/hermes/store/homes.h"
#include "runtimes/hermes/store/mapping.h"
#include "runtimes/hermes/store/store.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/cli/cli.h"

namespace wispen::hermessession {

// An empty StatePath persists nothing and uses no session-homes file.
struct CollectOptions : sessionsync::PassOptions {
  // The state database; empty means DefaultDBPath().
  std::string DBPath;
  // An older cursor file to seed an empty one from; empty means none.
  std::string LegacyStatePath;
};

struct Summary : sessionsync::SessionCounts {};
constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(sessionsync::SessionCountFields(), sessionsync::RetentionFields());
}

// One pass. A missing database gives an all-zero summary and touches no
// file. Failures before the session loop come back alone; a session that
// fails counts in `errors` ("Hermes session ID: ...") and the pass goes on;
// a stop (budget spent, retention refused) ends the pass with that error.
// The cursor file is saved on every way out once the cursors were loaded.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::hermessession
