// One pass of the Warp collector over every Warp database: list the
// conversations, keep the recent ones, skip those handed to another runtime,
// read and map each changed conversation whole and write only the events
// whose ids its cursor has not recorded, holding back conversations Warp is
// still writing. Cursors live in warp-sessions.json (version 2).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/sessionsync/sessionsync.h"
#include "runtimes/warp/store/mapping.h"
#include "runtimes/warp/store/store.h"

namespace wispen::warpsession {

struct CollectOptions : sessionsync::PassOptions {
  // Databases to read; none: every one found (NewStores).
  std::vector<std::string> DBPaths;
  // The clock of the pending rule and the mapping; the zero time point: now.
  TimePoint Now{};
};

// Where an emitted event came from; both empty for the session start.
struct EmittedFrom {
  std::string t;  // task id
  std::string m;  // message id
};

struct Cursor {
  int64_t updated_at_ms = 0;
  std::map<std::string, EmittedFrom> emitted;  // by event id
  bool pending = false;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;
  // Writes the state to `path` (empty: nothing).
  Status Save(const std::string& path);
};

struct Summary : sessionsync::SessionCounts {
  int64_t databases = 0;
  int64_t malformed_tasks = 0;
  int64_t oversized_tasks = 0;
  int64_t delegated_sessions = 0;
  int64_t pending_sessions = 0;
};

// ~/.wispen/endpoint/state/warp-sessions.json (below the temporary folder
// without a home).
std::string DefaultStatePath();
// warp-state.json beside the system-mode runtime log.
std::string SystemStatePath();
// Empty path or missing file: a fresh state; another version (a newer one is
// refused) or no `sessions`: a fresh state; undecodable: "read Warp session
// collector state PATH: ...".
Result<State> LoadState(const std::string& path);

// One pass; see the header comment. A listing error with no conversation
// comes back alone; a failed conversation counts in `errors` ("Warp
// conversation ID: ...") and the pass goes on; a stop ends it. The cursors
// are checkpointed between conversations at most once per 5 seconds and
// saved on every way out once loaded.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::warpsession
