// One collection pass of the Antigravity CLI collector: list the
// conversations of every brain folder, keep the recent ones, read each
// changed transcript with its generations, map the steps after the
// conversation's cursor line (waiting while a fresh step's model data is not
// written yet), leave out what the live hooks already recorded, emit the
// rest and keep the cursors in antigravity-sessions.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runtimes/antigravity/store/mapping.h"
#include "runtimes/antigravity/store/store.h"
#include "internal/livecoverage/livecoverage.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::antigravitysession {

struct CollectOptions : sessionsync::PassOptions {
  // One brain folder; blank means every folder of DefaultBrainDirs().
  std::string BrainDir;
  // What the live hooks already recorded per conversation.
  livecoverage::LiveCoverage LiveCoverage;
};

// One conversation's position; every member is left out when 0 or false.
struct Cursor {
  // The transcript's time when the conversation was last fully collected.
  int64_t updated_at_ms = 0;
  // Events handled over the conversation's life.
  int64_t events = 0;
  // The highest transcript line all of whose events were handled.
  int64_t line = 0;
  bool started = false;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;

  // Writes the state to `path` (empty: nothing).
  Status Save(const std::string& path);
};

struct SummaryResult : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
  int64_t events_suppressed_live = 0;
};

// The user-mode cursor file: .wispen/endpoint/state/antigravity-sessions.json
// in the home.
std::string DefaultStatePath();
// The system-mode cursor file: antigravity-sessions.json in the system base's
// state folder.
std::string SystemStatePath();

// Empty path or missing file: a fresh state; undecodable: "read Antigravity
// CLI session collector state PATH: ...".
Result<State> LoadState(const std::string& path);

// One pass. A listing error with no conversation ends it with that error; no
// conversation in the window touches no file. A conversation that fails
// counts in `errors` ("Antigravity CLI conversation ID: ..."); a budget or
// retention stop ends the pass with that error. Once loaded, the cursors are
// saved on every way out.
sessionsync::Collected<SummaryResult> CollectOnce(const CollectOptions& options);

}  // namespace wispen::antigravitysession
