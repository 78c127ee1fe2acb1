// One collection pass of the Prime Agent collector: list the session and
// artifact files, keep those inside the time window, read each changed file,
// emit the events past its cursor through the sink and keep one cursor per
// file (by absolute path) in prime.json. A file is streamed, never held
// whole. Depends on the session sync framework and the endpoint
// configuration (for the system-mode cursor file), never on the command
// layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/prime/store/mapping.h"
#include "runtimes/prime/store/store.h"
#include "internal/sessionsync/path_cursors.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::primesession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string SessionsDir;   // blank: DefaultSessionsDir
  std::string ArtifactsDir;  // blank: DefaultArtifactsDir
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
};

// How far one file has been collected.
struct Cursor {
  int64_t last_line = 0;
  bool started = false;
  int64_t mod_time_ms = 0;
  int64_t size_bytes = 0;
  std::string subagent_of;
};

// The cursor file: version 1 and one cursor per absolute file path.
struct State : sessionsync::PathCursors<Cursor> {
  // The cursor of a file (by StateKey of its path), created when missing.
  Cursor& cursor(const std::string& path);
  // Writes the state through the Prime Agent descriptor (nothing for an
  // empty path).
  Status Save(const std::string& path);
};

// Empty path or missing file: a fresh state. Not JSON: "read Prime Agent
// collector state PATH: ...". A newer version is refused and left as it is;
// another version or no "files": a fresh state.
Result<State> LoadState(const std::string& path);

// The user-mode cursor file: .wispen/endpoint/state/prime.json in the home,
// or wispen/endpoint/state/prime.json below the temporary folder.
std::string DefaultStatePath();
// The cursor file the sweep and the commands share: a --state value that is
// not blank, exactly as given; in system mode prime-state.json beside the
// system runtime log (the configured one, else the default; never a
// --log-path), or DefaultStatePath when that log has no folder; else
// DefaultStatePath.
std::string ResolveStatePath(const std::string& state, bool user_mode);

// Every event of a pass goes through here. The default prints or appends it
// through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
extern std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent;

// One pass. With Print no cursor file is read or written and nothing is
// appended. No file inside the window: an empty summary, no cursor file
// touched. Failures of single files ("Prime Agent session PATH: ...") are
// counted and joined; a stop (budget spent, retention refusal) ends the
// pass and is returned unchanged; cursors are saved on every way out after
// the load ("save Prime Agent collector state: ..." when nothing else
// failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::primesession
