// One collection pass of the OpenCode or Kilo Code collector: list the
// sessions of the harness's store, keep the recent ones, read and map each
// one whose update time is not older than its cursor's, append the events
// whose ids the cursor has not recorded, and keep per session the ids
// appended in opencode-sessions.json or kilo-sessions.json. The cursors are
// checkpointed between sessions at most once per 5 seconds (and at most once
// per ten times the last save's duration); a pass killed part-way is
// followed by one that leaves each event in the log exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/opencode/store/mapping.h"
#include "runtimes/opencode/store/store.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::opencodesession {

// A StatePath that is blank (white space only) means no cursor file.
struct CollectOptions : sessionsync::GuardedPassOptions {
  // The store location handed to NewStoreForHarness (empty: the default).
  std::string DataDir;
  // "opencode" or "kilo_code"; empty is "opencode".
  std::string Harness;
};

struct Summary : sessionsync::TraceCounts {
};

struct Cursor {
  // The largest SourceOrder of any event appended; never decreases.
  int64_t last_order = 0;
  // The session's update time at the end of its last complete reading.
  int64_t updated_at_ms = 0;
  // The ids of the session's events already appended.
  std::map<std::string, bool> emitted;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> traces;

  // The cursor under `key`, made (all zero) when absent.
  Cursor& cursor(const std::string& key);
  // Writes the state with the harness's descriptor (blank path: nothing).
  Status SaveFor(const std::string& path, const std::string& harness);
  // SaveFor with OpenCode's descriptor.
  Status Save(const std::string& path);
};

// Kind + ":" + ID.
std::string stateKey(const TraceRef& ref);

// The user-mode cursor file: .wispen/endpoint/state/opencode-sessions.json
// (kilo-sessions.json for "kilo_code") in the home, below the temporary
// folder without a home.
std::string DefaultStatePathFor(const std::string& harness);

// Blank path or missing file: a fresh state; a file of another version or
// without a traces map: a fresh state (replaced on the next save);
// undecodable: "read OpenCode collector state PATH: ..." ("Kilo Code").
Result<State> LoadStateFor(const std::string& path, const std::string& harness);

// Hands one event to a sink built from the options. Replaceable for tests.
Status defaultEmitEvent(morvellanobserve::Event&& event, const CollectOptions& options);
extern std::function<Status(morvellanobserve::Event&&, const CollectOptions&)> emitEvent;

// The clock of the checkpoint saves. Replaceable for tests.
extern std::function<std::chrono::steady_clock::time_point()> checkpointNow;

// One pass. A store or listing error with no session comes back alone with
// a zero summary and no cursor file touched; with sessions it counts in
// `errors` and leads the joined error. A session that fails counts in
// `errors` ("OpenCode trace ID: ...", "Kilo trace ID: ..."); a stop (budget
// spent, retention refused) ends the pass with that error unwrapped. The
// cursor file is written on every way out once loaded, also when no session
// was found.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::opencodesession
