// One collection pass of the Factory Droid collector: list the sessions,
// keep those inside the time window, read each session whose transcript or
// settings file changed, emit the events past its cursor and any growth of
// its token totals through the sink, and keep one cursor per session in
// factory.json. A transcript is streamed, never held whole. Depends on the
// session sync framework and the endpoint configuration (for the system-mode
// cursor file), never on the command layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/factory/store/mapping.h"
#include "runtimes/factory/store/store.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::factorysession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string SessionsDir;  // blank: DefaultSessionsDir
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
  int64_t partial_sessions = 0;
};

// How far one session has been collected.
struct Cursor {
  std::string source_path;
  int64_t last_line = 0;
  bool started = false;
  int64_t mtime_ms = 0;
  int64_t size_bytes = 0;
  int64_t settings_mtime_ms = 0;
  std::optional<UsageTotals> usage_totals;
  bool long_lines = false;
};

// The cursor file: version 1 and one cursor per session id.
struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;

  // Writes the state through the Factory descriptor (nothing for an empty
  // path).
  Status Save(const std::string& path);
};

// Empty path or missing file: a fresh state. Not JSON: "read Factory
// collector state PATH: ...". A newer version is refused and left as it is;
// another version or no "sessions": a fresh state.
Result<State> LoadState(const std::string& path);

// The user-mode cursor file: .wispen/endpoint/state/factory.json in the
// home, or wispen/endpoint/state/factory.json below the temporary folder.
std::string DefaultStatePath();
// The cursor file the sweep and the commands share: a --state value that is
// not blank, exactly as given; in system mode factory-state.json beside the
// system runtime log (the configured one, else the default; never a
// --log-path), or DefaultStatePath when that log has no folder; else
// DefaultStatePath.
std::string ResolveStatePath(const std::string& state, bool user_mode);

// Every event of a pass goes through here. The default prints or appends it
// through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
extern std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent;

// One pass. With Print no cursor file is read or written and nothing is
// appended. No session inside the window: an empty summary, no cursor file
// touched. Failures of single sessions ("Factory session ID: ...") are
// counted and joined; a stop (budget spent, retention refusal) ends the pass
// and is returned unchanged; cursors are saved on every way out after the
// load ("save Factory collector state: ..." when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::factorysession
