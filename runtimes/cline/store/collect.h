// One collection pass of the Cline collector: list the traces, keep the recent
// ones, re-read each trace whose time moved past its cursor, map the records
// past the cursor's order (kanban cards: the records whose content changed),
// emit the events one by one and keep the cursors in cline-sessions.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtimes/cline/store/mapping.h"
#include "runtimes/cline/store/store.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/cli/cli.h"

namespace wispen::clinesession {

// A StatePath that is blank (white space only) means no cursor file.
struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string ClineDir;
};

using Summary = sessionsync::TraceSummary;

struct Cursor {
  int64_t last_order = 0;
  int64_t updated_at_ms = 0;
  bool started = false;
  std::map<std::string, std::string> kanban_hashes;
  // The source file's size when the trace was last finished; a smaller file
  // means the history was cut back and the cursor starts over.
  int64_t size_bytes = 0;
};
constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_order", &Cursor::last_order},
                    json::Field{"updated_at_ms", &Cursor::updated_at_ms, json::kOmitEmpty},
                    json::Field{"started", &Cursor::started},
                    json::Field{"kanban_hashes", &Cursor::kanban_hashes, json::kOmitEmpty},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty}};
}

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> traces;

  // Writes the state to `path` (blank: nothing).
  Status Save(const std::string& path);
};
constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version}, json::Field{"traces", &State::traces}};
}

// The user-mode cursor file: .wispen/endpoint/state/cline-sessions.json in the
// home (below the temporary folder without a home).
std::string DefaultStatePath();
// The system-mode cursor file: cline-sessions.json in the system base's state
// folder.
std::string SystemStatePath();
// Blank path or missing file: a fresh state; a file of another version or
// without a traces map: a fresh state; undecodable: "read Cline collector
// state PATH: ...".
Result<State> LoadState(const std::string& path);

// Hands one event to a sink built from the options. Replaceable for tests.
Status defaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> emitEvent =
    defaultEmitEvent;

// One pass. The summary holds what was done even when an error comes back;
// budget and retention stops come back unwrapped, other failures of one trace
// as "Cline trace ID: ...", all joined.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

namespace detail {
std::string kanbanContentHash(const Record& record);
}  // namespace detail

}  // namespace wispen::clinesession
