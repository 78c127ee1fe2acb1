// One collection pass of the Devin CLI collector: list the sessions of the
// session database, keep the recent ones, read each session's rows past its
// cursor (the last row fully handled) in pages, map them, leave out what the
// Devin CLI's live hooks already wrote, emit the rest through the sink and
// keep the cursors in devin.json. A row whose events were only partly
// emitted is undone in the cursor and read again by the next pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtimes/devin/store/mapping.h"
#include "runtimes/devin/store/store.h"
#include "internal/livecoverage/livecoverage.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::devinsession {

struct CollectOptions : sessionsync::PassOptions {
  // The session database; empty means DefaultDBPath().
  std::string DBPath;
  // When the live hooks started recording each session.
  livecoverage::LiveCoverage LiveCoverage;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;

  // Writes the state to `path` (empty: nothing).
  Status Save(const std::string& path);
};

struct Summary : sessionsync::SessionCounts {
  int64_t events_suppressed_live = 0;
  // After a retention stop: sessions left with rows to read.
  int64_t sessions_pending = 0;
};

// The user-mode cursor file: .wispen/endpoint/state/devin.json in the home.
std::string DefaultStatePath();
// The system-mode cursor file: devin-state.json beside the system runtime log.
std::string SystemStatePath();

// Empty path or missing file: a fresh state; another version or no
// `sessions`: a fresh state; undecodable: "read Devin collector state PATH:
// ...".
Result<State> LoadState(const std::string& path);

// One pass. A missing database gives an all-zero summary and touches no
// file; an unopenable one or a missing required column is the store's
// error. A session that fails counts in `errors` ("Devin CLI session ID:
// ..."), and so does a listed row without a text id; a budget stop ends the
// pass with the writer's error, a retention stop with "stopped after N events
// with M Devin CLI session(s) pending: ...". Once the cursors were loaded they
// are saved on every way out.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::devinsession
