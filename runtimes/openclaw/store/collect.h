// One collection pass of the OpenClaw collector: list every profile's
// session files, keep the recent ones, read each file whose update time is
// not older than its cursor's, map the records past the cursor's last order,
// emit the events and keep one cursor per trace in openclaw-sessions.json.
// A pass killed part-way is followed by one that leaves each event in the
// log exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/openclaw/store/mapping.h"
#include "runtimes/openclaw/store/store.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/mapping.h"

namespace wispen::openclawsession {

// A StatePath that is blank (white space only) means no cursor file.
struct CollectOptions : sessionsync::GuardedPassOptions {
  // Blank: DefaultOpenClawDir().
  std::string OpenClawDir;
};

using Summary = sessionsync::TraceSummary;

struct Cursor {
  // The order of the last record all of whose events were written.
  int64_t last_order = 0;
  // The file's update time when it was last read to the end.
  int64_t updated_at_ms = 0;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> traces;
  Status Save(const std::string& path);
};

// profile:id:path.
std::string TraceKey(const TraceRef& ref);

// ~/.wispen/endpoint/state/openclaw-sessions.json (below the temporary
// folder without a home).
std::string DefaultStatePath();
// openclaw-sessions.json in the state folder of the system base directory.
std::string SystemStatePath();
// Blank path or missing file: a fresh state; undecodable: "read OpenClaw
// collector state PATH: ...".
Result<State> LoadState(const std::string& path);

// Hands one event to a sink built from the options. Replaceable for tests.
Status defaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> emitEvent =
    defaultEmitEvent;

// One pass. Store, listing and cursor-file failures come back alone; a
// trace that fails counts in `errors` ("OpenClaw trace ID: ...") and the
// pass goes on; a stop (budget, retention) ends it. The cursors are saved on
// every way out once loaded.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::openclawsession
