// The status and sweep reports the collector commands (`wispen endpoint NAME
// status|sync`) print, shared so that each runtime's command file states only
// what its report holds.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmd/endpoint/sync/sync.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

// Milliseconds since the epoch as RFC 3339 at whole seconds in UTC
// ("2025-01-02T03:04:05Z"); empty for 0 or less.
std::string statusUTCSeconds(int64_t unix_ms);

// What a status report over a store of sessions reads: the collector's
// cursor file and the sessions the store lists.
template <class State, class Refs>
struct StatusInputs {
  State state;
  Refs refs;
  bool present = false;  // whether the store's folder exists
};

// Reads the cursor file at `state_path` with `load`, then lists `store` and
// asks whether its folder exists; the first failure in that order is the
// error. Writes nothing and takes no lock.
template <class Store, class Load>
auto loadStatusInputs(const Store& store, const Load& load, const std::string& state_path)
    -> Result<StatusInputs<std::remove_cvref_t<decltype(*load(state_path))>,
                           std::remove_cvref_t<decltype(*store.List())>>> {
  auto state = load(state_path);
  if (!state) return state.error();
  auto refs = store.List();
  if (!refs) return refs.error();
  const bool present = store.Exists();
  return StatusInputs<std::remove_cvref_t<decltype(*state)>, std::remove_cvref_t<decltype(*refs)>>{
      std::move(*state), std::move(*refs), present};
}

// The cursor that `cursors` (a cursor file's optional map) holds for
// `key`; null when the map or the entry is absent.
template <class Map>
const typename Map::mapped_type* findCursor(const std::optional<Map>& cursors,
                                            const std::string& key) {
  if (!cursors) return nullptr;
  auto it = cursors->find(key);
  return it == cursors->end() ? nullptr : &it->second;
}

// The trace listed as `ref` (ID, Kind, SizeBytes, SourcePath,
// UpdatedAtUnixMS) in `workspace`, its time as statusUTCSeconds gives it
// (empty for 0 or less); not collected and nothing read, which the caller
// fills in from its cursor.
template <class Ref>
SyncTraceStatus syncTraceStatus(const Ref& ref, std::string workspace) {
  SyncTraceStatus row;
  row.id = ref.ID;
  row.source = ref.Kind;
  row.workspace = std::move(workspace);
  row.size_bytes = ref.SizeBytes;
  row.source_path = ref.SourcePath;
  if (ref.UpdatedAtUnixMS > 0) row.updated_at = statusUTCSeconds(ref.UpdatedAtUnixMS);
  return row;
}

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

// One session file's row of a status report (`--json`): its id and file,
// its kind (omitted when empty), workspace, the last line its cursor
// collected, whether that cursor matches the file as listed, its size and
// time.
struct SessionFileStatus {
  std::string session_id;
  std::string source_path;
  std::string kind;
  std::string workspace;
  int64_t collected_line = 0;
  bool collected = false;
  int64_t size_bytes = 0;
  std::string updated_at;
};
constexpr auto JsonFields(json::Tag<SessionFileStatus>) {
  using T = SessionFileStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"source_path", &T::source_path},
                    json::Field{"kind", &T::kind, json::kOmitEmpty},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"collected_line", &T::collected_line},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty}};
}

// The row of the session file listed as `ref` (members ID, Path, SizeBytes,
// ModTimeMS) in `workspace`, with its cursor in `state` (an optional map
// `files` by `key`, cursors with last_line, mod_time_ms and size_bytes).
template <class Ref, class State>
SessionFileStatus sessionFileStatus(const Ref& ref, std::string workspace, const State& state,
                                    const std::string& key) {
  SessionFileStatus row;
  row.session_id = ref.ID;
  row.source_path = ref.Path;
  row.workspace = std::move(workspace);
  row.size_bytes = ref.SizeBytes;
  row.updated_at = statusUTCSeconds(ref.ModTimeMS);
  if (state.files) {
    if (auto it = state.files->find(key); it != state.files->end()) {
      row.collected_line = it->second.last_line;
      row.collected =
          it->second.mod_time_ms == ref.ModTimeMS && it->second.size_bytes == ref.SizeBytes;
    }
  }
  return row;
}

// The line of the last record `store.Scan(ref, sink, &stats)` hands over
// (0 for none), for a report of how far a source's cursor is behind; a
// failed read gives what was read before it.
template <class Record, class Stats, class Store, class Ref>
int64_t lastRecordLine(const Store& store, const Ref& ref) {
  int64_t last = 0;
  Stats stats;
  (void)store.Scan(
      ref,
      [&](Record&& r) {
        last = r.Line;
        return true;
      },
      &stats);
  return last;
}

// The text of a status report (see printSessionsStatus) over report rows
// with members session_id, collected and workspace (shown trimmed), each
// row's progress `progress(row)` and its suffix `suffix(row)`.
template <class Row, class Progress, class Suffix>
void printStatusRows(cli::Writer& out, std::string_view name, std::string_view dir, bool present,
                     const std::vector<Row>& rows, const Progress& progress,
                     const Suffix& suffix) {
  std::vector<SessionStatusLine> lines;
  for (const Row& row : rows) {
    lines.push_back({.id = row.session_id,
                     .collected = row.collected,
                     .progress = progress(row),
                     .workspace = std::string(sys::TrimSpace(row.workspace)),
                     .suffix = suffix(row)});
  }
  printSessionsStatus(out, name, dir, present, lines);
}
template <class Row, class Progress>
void printStatusRows(cli::Writer& out, std::string_view name, std::string_view dir, bool present,
                     const std::vector<Row>& rows, const Progress& progress) {
  printStatusRows(out, name, dir, present, rows, progress,
                  [](const Row&) { return std::string(); });
}

// How far a cursor with last_line, size_bytes and mtime_unix_ms has read
// the session file listed as `ref` (SizeBytes, ModTimeUnixMS): its last
// line, and whether it matches the file as listed; 0 and false for none.
template <class Cursor, class Ref>
std::pair<int64_t, bool> fileCursorProgress(const Cursor* cur, const Ref& ref) {
  if (cur == nullptr) return {0, false};
  return {cur->last_line,
          cur->size_bytes == ref.SizeBytes && cur->mtime_unix_ms == ref.ModTimeUnixMS};
}

// One session file's row of a status report over a folder of transcripts
// (`--json`): its id and file, its workspace and local modification time
// (each omitted when empty), the last line its cursor collected, whether
// that cursor matches the file as listed, its size, and what the store says
// of it (a sidechain and its parent session, a title; each omitted when
// empty).
struct DirectorySessionStatus {
  std::string session_id = {};
  std::string path = {};
  std::string workspace = {};
  std::string updated_at = {};
  int64_t collected_line = 0;
  bool collected = false;
  int64_t size_bytes = 0;
  bool is_sidechain = false;
  std::string parent_session_id = {};
  std::string title = {};
};
constexpr auto JsonFields(json::Tag<DirectorySessionStatus>) {
  using T = DirectorySessionStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"path", &T::path},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty},
                    json::Field{"collected_line", &T::collected_line},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"is_sidechain", &T::is_sidechain, json::kOmitEmpty},
                    json::Field{"parent_session_id", &T::parent_session_id, json::kOmitEmpty},
                    json::Field{"title", &T::title, json::kOmitEmpty}};
}

// The row of the session file listed as `ref` (ID, Path, SizeBytes,
// ModTimeUnixMS) in `workspace`, with its cursor `cur` (see
// fileCursorProgress) and its time as syncLocalTime gives it (empty for 0).
template <class Ref, class Cursor>
DirectorySessionStatus directorySessionStatus(const Ref& ref, std::string workspace,
                                              const Cursor* cur) {
  DirectorySessionStatus row;
  row.session_id = ref.ID;
  row.path = ref.Path;
  row.workspace = std::move(workspace);
  if (ref.ModTimeUnixMS != 0) row.updated_at = syncLocalTime(ref.ModTimeUnixMS);
  row.size_bytes = ref.SizeBytes;
  std::tie(row.collected_line, row.collected) = fileCursorProgress(cur, ref);
  return row;
}

// The text of a status report over a folder of session files: "LABEL:
// DIR", then `missing` alone for an absent folder, else "Collector state:
// PATH", "Sessions: N" and a line per session, "  collected|pending
// ID[ sidechain] line=N size=N workspace=W". Paths, ids and workspaces are
// shown as the terminal may show them.
void printDirectoryStatus(cli::Writer& out, std::string_view label, std::string_view dir,
                          bool present, std::string_view missing, std::string_view state_path,
                          const std::vector<DirectorySessionStatus>& rows);

// The text lines of such rows: progress "line N", the workspace trimmed.
std::vector<SessionStatusLine> sessionFileLines(const std::vector<SessionFileStatus>& rows);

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

// The report of a sweep over session logs: the first lines
// (reportSweepCounts), then the unreadable lines in WHERE and the sessions
// with a partly written record. `S` also has malformed_lines and
// partial_sessions.
template <class S>
void reportSessionLogSweep(cli::Writer& out, std::string_view name, std::string_view where,
                           const S& s);

// The same for a sweep over traces: "NAME sync: N traces, N changed, N
// events, N errors", then the retention note. `S` has traces,
// traces_changed, events_emitted, errors, events_rotated_out and
// retention_limited.
template <class S>
void reportTraceSweepCounts(cli::Writer& out, std::string_view name, const S& s) {
  out.Print("{} sync: {} traces, {} changed, {} events, {} errors\n", name, s.traces,
            s.traces_changed, s.events_emitted, s.errors);
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
}

// "  N unreadable line(s) in WHERE" when `n` is positive.
void reportUnreadableLines(cli::Writer& out, int64_t n, std::string_view where);
// "  N session(s) had a partly written record; ..." when `n` is positive.
void reportPartialSessions(cli::Writer& out, int64_t n);

template <class S>
void reportSessionLogSweep(cli::Writer& out, std::string_view name, std::string_view where,
                           const S& s) {
  reportSweepCounts(out, name, s);
  reportUnreadableLines(out, s.malformed_lines, where);
  reportPartialSessions(out, s.partial_sessions);
}

// One session log's row of a status report (`--json`) that counts the
// log's lines: its id, workspace and what the store says of it (repository,
// branch, parent session, model, title; each omitted when empty), its file,
// the last line its cursor collected and the log's last line, whether the
// cursor has caught up, its size, and the bytes of its workspace spool
// waiting to be drained (omitted when none).
struct SessionLogStatus {
  std::string session_id = {};
  std::string workspace = {};
  std::string repository = {};
  std::string branch = {};
  std::string parent_session = {};
  std::string model = {};
  std::string title = {};
  std::string path = {};
  int64_t collected_line = 0;
  int64_t last_line = 0;
  bool collected = false;
  int64_t size_bytes = 0;
  int64_t spool_bytes = 0;
};
constexpr auto JsonFields(json::Tag<SessionLogStatus>) {
  using T = SessionLogStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"repository", &T::repository, json::kOmitEmpty},
                    json::Field{"branch", &T::branch, json::kOmitEmpty},
                    json::Field{"parent_session", &T::parent_session, json::kOmitEmpty},
                    json::Field{"model", &T::model, json::kOmitEmpty},
                    json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"path", &T::path},
                    json::Field{"collected_line", &T::collected_line},
                    json::Field{"last_line", &T::last_line},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"spool_bytes", &T::spool_bytes, json::kOmitEmpty}};
}

// The row of the session log listed as `ref` (ID, Path, SizeBytes): its
// last line as `store` reads it (see lastRecordLine) and, with a cursor
// `cur` (last_line, size_bytes, partial_tail), how far that got; collected
// when the cursor reached the last line of the file as listed with no
// partly read tail. The caller adds what the store says of the session.
template <class Record, class Stats, class Store, class Ref, class Cursor>
SessionLogStatus sessionLogStatus(const Store& store, const Ref& ref, const Cursor* cur) {
  SessionLogStatus row;
  row.session_id = ref.ID;
  row.path = ref.Path;
  row.size_bytes = ref.SizeBytes;
  row.last_line = lastRecordLine<Record, Stats>(store, ref);
  if (cur != nullptr) {
    row.collected_line = cur->last_line;
    row.collected =
        cur->last_line >= row.last_line && cur->size_bytes == ref.SizeBytes && !cur->partial_tail;
  }
  return row;
}

// The text of a status report (see printSessionsStatus) over such rows:
// progress "line COLLECTED/LAST", and for a row with spool bytes the suffix
// "  (spool NB awaiting drain)".
void printSessionLogStatus(cli::Writer& out, std::string_view name, std::string_view dir,
                           bool present, const std::vector<SessionLogStatus>& rows);

}  // namespace wispen::cmd
