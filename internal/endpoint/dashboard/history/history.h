// The trace history: an optional SQLite database (history.db) that follows a
// runtime log and its archives, keeps every event line compressed with its
// derived columns and full-text entries, one folded summary per trace, and
// answers the trace list, search and show from SQL. Depends on the dashboard's
// trace reads (whose replaceable history values it fills), lib/sqlite and the
// log files' locks; the SQLite and zlib headers stay inside the .cc files.
// JSON field lists live in history_json.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/endpoint/dashboard/traces.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::dashboard::history {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

// The record of a history's state (`endpoint traces status`).
struct HistoryStatus {
  std::string Path;
  int64_t Traces = 0;
  int64_t Events = 0;
  int64_t IndexRows = 0;
  int64_t SizeBytes = 0;
  int64_t WALBytes = 0;
  std::string IndexedAt;
  bool Enabled = false;
  std::string Source;
  std::string OldestEventAt;
  std::string NewestEventAt;
  int64_t Gaps = 0;
  int64_t GapBytes = 0;
  int64_t RetentionDays = 0;
  int64_t MaxBytes = 0;
  bool operator==(const HistoryStatus&) const = default;
};

// The status as one compact JSON object (no newline).
std::string EncodeHistoryStatus(const HistoryStatus& status);

// Called with (bytes done, bytes in total) while a pass reads the log.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// The busy error's identity: another process held the writer lock for the
// whole wait.
inline constexpr errors::Sentinel ErrHistoryBusy{"local history is busy"};

// True when the database file exists (it is not opened).
bool HistoryStoreEnabled();
// Without a database: {Path, Enabled false} and nothing is created.
// Otherwise brings the history up to date with `log_path` and reports it.
Result<HistoryStatus> TraceStoreStatus(const fs::path& log_path);
// Creates the history when missing, stores the positive settings, asks for a
// rebuild when `reindex`, removes an older traces.db that an earlier version
// left in a base directory, runs a forced pass and reports the status.
Result<HistoryStatus> EnableHistoryStore(const fs::path& log_path, int64_t retention_days,
                                         int64_t max_bytes, bool reindex,
                                         const ProgressFn& progress);
// Deletes the database, "-wal", "-shm" and ".lock"; missing files are no
// error; other failures are joined as "remove local history: ...".
Status ResetHistoryStore();

// ---- Stored lines ----

// The line with only the kept keys of its "raw" object, top-level keys in
// byte order, values as their own compact JSON text. Fails when the line is
// not a JSON object.
Result<std::string> storedLine(std::string_view line);
// Raw DEFLATE primed with the line dictionary. Never fails.
std::string compressLine(std::string_view reduced);
// The inverse of compressLine; malformed or truncated data fails.
Result<std::string> decompressLine(std::string_view compressed);
// The preset dictionary: five sample event lines as packLine packs them
// (3412 bytes), then the same lines whole (4016 bytes), the dictionary of
// lines stored before lines were packed, which read the same with it.
std::string_view lineDictionary();

// ---- Queries ----

// Each opens the history without creating it, catches it up with the log
// and answers from SQL; a query with event-level filters is refused with
// ErrHistoryUnsupported, a missing history with ErrHistoryNotSetUp.
Result<mo::TraceListResultV1> historyList(const fs::path& log_path, const TraceQuery& query);
Result<mo::TraceSearchResultV1> historySearch(const fs::path& log_path, const TraceQuery& query);
Result<std::optional<mo::TraceShowResultV1>> historyShow(const fs::path& log_path,
                                                         std::string_view trace_id,
                                                         const TraceQuery& query);
Result<HistoryRawEvents> historyTraceRawEvents(const fs::path& log_path,
                                               std::string_view trace_id);
// Whether the history can answer the query (no event-level filter).
bool traceStoreSupportsQuery(const TraceQuery& query);

// Points the dashboard's four history reads at the functions above. Called
// once by a program's main before it reads traces.
void InstallHistoryReads();

}  // namespace wispen::endpoint::dashboard::history
