// The Grok Build collector: one sweep over the pre-2.0 sessions and the 2.x
// agent-host sessions as one list, oldest first (newest first within a
// window), each changed session mapped past its cursor and its events
// emitted through the sync sink, under one cursor file, grok-sessions.json.
// Also the options with which handoff maps a session again exactly as the
// collector did.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtimes/grok/store/legacy_map.h"
#include "runtimes/grok/store/store.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::groksession {

struct CollectOptions : sessionsync::PassOptions {
  // Blank: ~/.grok/sessions and ~/.grok/agent-host.
  std::string SessionsDir;
  std::string AgentHostDir;
};

// The sweep's counters.
struct SummaryResult : sessionsync::SessionCounts {
  // Unreadable lines the pre-2.0 store met.
  int64_t malformed_lines = 0;
};

// Most token-usage turn keys a pre-2.0 cursor keeps.
inline constexpr size_t kUsageTurnsKept = 256;

// Records a written turn's usage in the cursor: a non-empty key is appended
// (only the last 256 kept), a non-zero time raises usage_until_us.
void reportTurn(Cursor& cursor, const std::string& key, TimePoint at);
// The keys of usage_turns and the time of usage_until_us (zero when 0).
std::pair<std::set<std::string>, TimePoint> reportedTurns(const Cursor& cursor);

// One sweep. Print without Write reads and writes no cursor file. A listing
// error of either layout ends the sweep before the cursor file is read; a
// failed session counts in `errors` ("Grok session ID: ...") and the sweep
// goes on; a stop (budget, retention) ends it. An event the log would refuse
// is counted as an error of its session and passed over with its position,
// so it cannot block the session on every later sweep. The cursors are saved
// after each session that moved them and on every way out once loaded.
// An agent-host session whose records are held back (a turn still running,
// usage.json unreadable, the turn store locked or unreadable) is read again
// on the next sweep. A pre-2.0 session's start and lifecycle events, which
// the mapping leaves without an id, are given stable ids here, so that the
// pass journal can tell after a killed pass that they were written.
sessionsync::Collected<SummaryResult> CollectOnce(const CollectOptions& options);

// The options with which a pre-2.0 session is mapped again as the collector
// mapped it: Now, the rewrite counts and the stream of the first cursor file
// (in the given order) that knows the session (the stream derived from its
// lines when none is stored); Now only when none does. Unloadable files are
// passed over.
MapOptions SyncedMapOptions(const std::string& session_id, const std::vector<std::string>& paths);

namespace detail {
// The stream the cursor's lines decide when none is stored.
Conversation cursorConversation(const Cursor& c);
}  // namespace detail

}  // namespace wispen::groksession
