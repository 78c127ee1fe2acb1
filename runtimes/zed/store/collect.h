// One collection pass of the Zed Agent collector: list the threads, keep the
// recent ones, read each thread whose cursor shows something new, map the
// messages past the leading ones already reported (compared by their hashes,
// since Zed rewrites a thread whole on every change), emit the events and the
// token-usage growth through the sink and keep the cursors in
// zed-sessions.json. A pass that stops part way keeps exactly what reached
// the log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/sessionsync/sessionsync.h"
#include "runtimes/zed/store/mapping.h"
#include "runtimes/zed/store/store.h"

namespace wispen::zedsession {

struct CollectOptions : sessionsync::PassOptions {
  // Zed's data directory; empty means DefaultDataDir().
  std::string DataDir;
};

// The cursor of one thread; every member is left out of the file when empty.
struct Cursor {
  // The thread's ModTimeUnixMS when it was last fully processed or skipped.
  int64_t updated_at_ms = 0;
  bool started = false;
  // The hashes of the leading messages all of whose events were emitted.
  std::vector<std::string> hashes;
  // Cumulative totals last reported; present only in cumulative mode.
  std::optional<TokenUsage> cumulative_tokens;
  // Per-request totals last reported, by user message id.
  std::map<std::string, TokenUsage> request_tokens;
  // The thread was last seen in a legacy format.
  bool skipped = false;
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;

  // Writes the state to `path` (empty: nothing).
  Status Save(const std::string& path);
};

struct SummaryResult : sessionsync::SessionCounts {
  // Threads skipped as legacy format; left out of the JSON when 0.
  int64_t skipped = 0;
};

// The user-mode cursor file: .wispen/endpoint/state/zed-sessions.json in the
// home (below the temporary folder without a home).
std::string DefaultStatePath();
// The system-mode cursor file: zed-sessions.json in the system base's state
// folder.
std::string SystemStatePath();

// Empty path or missing file: a fresh state; a file of another version or
// without `sessions`: a fresh state (a newer version is refused so it is never
// overwritten); undecodable: "read Zed Agent session collector state PATH:
// ...".
Result<State> LoadState(const std::string& path);

// One pass. A missing store or no thread in the window gives an all-zero
// summary and touches no file. A thread that fails counts in `errors` ("Zed
// Agent thread ID: ..."), and so does a listed row without a text id; a stop
// (budget spent, retention refused) ends the pass with that error unwrapped.
// Once the cursors were loaded they are saved on every way out.
sessionsync::Collected<SummaryResult> CollectOnce(const CollectOptions& options);

}  // namespace wispen::zedsession
