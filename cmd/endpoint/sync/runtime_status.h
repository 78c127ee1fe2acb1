// The status and sweep reports the collector commands (`wispen endpoint NAME
// status|sync`) print, shared so that each runtime's command file states only
// what its report holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/endpoint/sync/sync.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

// Milliseconds since the epoch as RFC 3339 at whole seconds in UTC
// ("2025-01-02T03:04:05Z"); empty for 0 or less.
std::string statusUTCSeconds(int64_t unix_ms);

// One session's line of a status report.
struct SessionStatusLine {
  std::string id = {};
  bool collected = false;
  std::string progress = {};   // how far collection got: "line 3", "seq 2/5", ...
  std::string workspace = {};  // shown as given
  std::string suffix = {};     // appended to the line as given; empty: none
};

// With --json, writes `report` as one JSON line and returns true; false
// otherwise, writing nothing.
template <class Report>
bool writeStatusJSON(cli::Command& c, const Report& report) {
  if (!c.LookupFlag("json")->Bool()) return false;
  c.OutOrStdout().Write(json::Marshal(report) + "\n");
  return true;
}

// The text of a status report over a store of session files: "NAME
// sessions: none (DIR does not exist)" for an absent store, else "NAME
// sessions: N in DIR" and one line per session, "  ID  collected|pending
// PROGRESS  WORKSPACE" and its suffix. Ids, the folder and workspaces are
// shown as the terminal may show them.
void printSessionsStatus(cli::Writer& out, std::string_view name, std::string_view dir,
                         bool present, const std::vector<SessionStatusLine>& lines);

// The first lines of a sweep's report: "NAME sync: N sessions, N changed, N
// events, N errors", then the retention note. `S` is a collector summary
// with sessions, sessions_changed, events_emitted, errors,
// events_rotated_out and retention_limited.
template <class S>
void reportSweepCounts(cli::Writer& out, std::string_view name, const S& s) {
  out.Print("{} sync: {} sessions, {} changed, {} events, {} errors\n", name, s.sessions,
            s.sessions_changed, s.events_emitted, s.errors);
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
}

// "  N unreadable line(s) in WHERE" when `n` is positive.
void reportUnreadableLines(cli::Writer& out, int64_t n, std::string_view where);
// "  N session(s) had a partly written record; ..." when `n` is positive.
void reportPartialSessions(cli::Writer& out, int64_t n);

}  // namespace wispen::cmd
