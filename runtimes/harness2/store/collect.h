// One collection run of the Harness² collector: resolve the run roots (the
// given runs directories, else the defaults and the roots earlier runs were
// given), list the trajectories, read each changed one, emit the events past
// its cursor through the sink and save the cursors in harness2.json. A
// trajectory is streamed, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/harness2/store/mapping.h"
#include "runtimes/harness2/store/store.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"

namespace wispen::harness2session {

struct CollectOptions : sessionsync::GuardedPassOptions {
  // Runs directories named by the user: when given they alone are read, and
  // they are remembered in the cursor file.
  std::vector<std::string> RunsDirs;
  // Further roots of the caller, read only when RunsDirs is empty; never
  // remembered.
  std::vector<std::string> ExtraRoots;
};

// The run's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::Retention {
  std::vector<std::string> roots;
  int64_t trajectories = 0;
  int64_t files_changed = 0;
  int64_t events_emitted = 0;
  int64_t errors = 0;
  int64_t malformed_lines = 0;
  int64_t partial_files = 0;
};

// How far one trajectory has been collected; every member left out of the
// file when zero.
struct Cursor {
  std::string session_id;
  int64_t size_bytes = 0;
  int64_t mod_time_unix_ms = 0;
  int64_t line = 0;  // last line all of whose events were emitted
  bool started = false;
  int64_t events = 0;
};

// The cursor file: version 1, the remembered roots (sorted) and one cursor
// per trajectory path.
struct State {
  int64_t version = 0;
  std::vector<std::string> roots;
  std::optional<std::map<std::string, Cursor>> files;
};

// Every event of a run goes through here. The default prints or appends it
// through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
extern std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent;

// The user-mode cursor file: .wispen/endpoint/state/harness2.json in the
// home, or wispen/endpoint/state/harness2.json below the temporary folder.
std::string DefaultStatePath();
// The cursor file for a --state value and a mode: a non-blank value as
// given; in system mode harness2-state.json beside the system runtime log
// (configured, else the default one); else DefaultStatePath.
std::string ResolveStatePath(const std::string& value, bool user_mode);
// Empty path or missing file: a fresh state. Not JSON: "read Harness²
// collector state PATH: ...". Another version or no "files": fresh.
Result<State> LoadState(const std::string& path);
// Empty path: nothing. Otherwise stamps version 1 and replaces the file.
Status SaveState(const std::string& path, State& state);
// Adds the roots not yet present and sorts the list.
void remember(State& state, const std::vector<std::string>& roots);
// The roots a run reads: the store's roots over `dirs` when given, else over
// the defaults followed by the state's remembered roots.
Result<std::vector<std::string>> Roots(const std::vector<std::string>& dirs, const State* state);
// The roots remembered in a cursor file; none on any failure.
std::vector<std::string> UserRememberedRoots(const std::string& path);

// One run; the summary is filled as far as the run got. With Print (and not
// Write) no cursor file is read or written. Single trajectories' failures
// ("Harness² trajectory PATH: ...") are counted and joined after the listing
// errors; a stop (budget spent, retention refusal) ends the run and is kept
// unchanged; the cursors are saved on every way out ("save Harness²
// collector state: ..." when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::harness2session
