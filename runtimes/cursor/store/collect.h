// One collection pass of the Cursor collector: list the composers and agent
// transcripts (transcript twins of known composers dropped), keep the recent
// ones, read each trace whose update time is not older than its cursor's,
// map the records past the cursor's last order (and a compaction whose
// marker changed), emit the events one by one and keep the cursors in
// cursor-sessions.json. A pass killed part-way is followed by one that leaves
// each event in the log exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtimes/cursor/store/mapping.h"
#include "runtimes/cursor/store/store.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::cursorsession {

// A StatePath that is blank (white space only) means no cursor file.
struct CollectOptions : sessionsync::GuardedPassOptions {
  // Blank: the defaults (DefaultGlobalDBPath, DefaultProjectsDir).
  std::string GlobalDBPath;
  std::string ProjectsDir;
};

struct Summary : sessionsync::TraceCounts {
  // Always 0: items that do not decode are skipped by the store.
  int64_t malformed_items = 0;
};

struct Cursor {
  // The highest record order all of whose events were appended.
  int64_t last_order = 0;
  // The trace's update time at the end of its last complete reading.
  int64_t updated_at_ms = 0;
  // The NativeID of the last compaction whose event was appended.
  std::string compaction_id;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> traces;

  // The cursor under `key`, made (all zero) when absent.
  Cursor& cursor(const std::string& key);
  // Writes the state to `path` (blank: nothing).
  Status Save(const std::string& path);
};

// Kind + ":" + ID.
std::string stateKey(const TraceRef& ref);

// The user-mode cursor file: .wispen/endpoint/state/cursor-sessions.json in
// the home (below the temporary folder without a home).
std::string DefaultStatePath();
// The system-mode cursor file: cursor-sessions-state.json beside the
// system-mode runtime log.
std::string SystemStatePath();
// Blank path or missing file: a fresh state; a file of another version or
// without a traces map: a fresh state (replaced on the next save);
// undecodable: "read Cursor collector state PATH: ...".
Result<State> LoadState(const std::string& path);

// Hands one event to a sink built from the options. Replaceable for tests.
Status defaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> emitEvent =
    defaultEmitEvent;

// One pass. A listing error with no trace comes back alone with a zero
// summary and no cursor file touched; with traces it counts in `errors` and
// leads the joined error. A trace that fails counts in `errors` ("Cursor
// trace ID: ..."); a stop (budget spent, retention refused) ends the pass
// with that error unwrapped. The cursor file is written on every way out
// once loaded, also when no trace was found.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

namespace detail {
// The cursor's last order after the append of events[failed] failed.
int64_t partialLastOrder(const std::vector<MappedEvent>& events, size_t failed, int64_t start);
}  // namespace detail

}  // namespace wispen::cursorsession
