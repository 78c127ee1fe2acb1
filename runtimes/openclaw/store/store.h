// The OpenClaw session store under the state directory, in both of the forms
// OpenClaw has kept it: agents/<profile>/sessions/ with the index
// sessions.json and one JSON Lines file per session, and (from 2026.9) the
// per-agent database agents/<profile>/agent/openclaw-agent.sqlite, whose
// transcript rows hold the same entries. Listing decodes each qualifying
// session once for its metadata and keeps only that; reading gives a
// session's records. The database is opened read-only and only its session
// tables are read (it also holds the agent's model credentials).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtimes/openclaw/store/records.h"
#include "lib/errors/errors.h"

namespace wispen::openclawsession {

struct TraceRef {
  std::string ID;
  std::string Profile;  // the agent profile folder, or "unknown"
  std::string SourcePath;
  std::string Title;
  std::string Preview;    // the same as Title
  std::string Directory;  // the session's working directory, may be empty
  int64_t UpdatedAtUnixMS = 0;
  int64_t SizeBytes = 0;
  std::string SessionKey;  // the index key; empty for a file found by the scan
  // The session's rows are in the agent database at SourcePath (not a JSON
  // Lines file).
  bool InDatabase = false;
};

// $OPENCLAW_STATE_DIR trimmed when not blank, else ~/.openclaw. Errors:
// "resolve home directory: ...", "home directory is empty".
Result<std::string> DefaultOpenClawDir();

class Store {
 public:
  std::string OpenClawDir;

  // True when agents/ is a directory.
  bool Exists() const;
  // Every session of every profile: those of the agent database (sessions
  // with transcript rows; a JSON Lines file of the same profile and id, as
  // OpenClaw's import leaves behind, is then passed over), and the index's
  // entries whose file
  // exists inside the profile's sessions folder (after links and ".."),
  // then, unless the index covers the folder, the loose *.jsonl files that
  // are not links (config-audit.jsonl never). Sorted by update time, then
  // profile, then id. A missing agents/ is an empty list; another failure
  // "read OpenClaw agents directory: ...".
  Result<std::vector<TraceRef>> List() const;
  // The records of the reference's file, with its update time as the
  // fallback time; open and read errors come back.
  Result<std::vector<Record>> Read(const TraceRef& ref) const;
  // The same records handed over one at a time, in order, without holding
  // the file's records together; `record` returning false stops the read.
  Status ReadEach(const TraceRef& ref, const std::function<bool(Record&&)>& record) const;
};

// A blank `dir` means DefaultOpenClawDir(); the path is cleaned lexically.
Result<Store> NewStore(const std::string& dir);

// The database file of an agent profile folder.
inline constexpr std::string_view kAgentDatabase = "agent/openclaw-agent.sqlite";

namespace detail {
// What listing takes from a session's entries, one at a time.
struct MetadataScan {
  std::string id;  // the session entry's id, when there is one
  std::string title;
  std::string directory;
  int64_t updated = 0;
  int64_t count = 0;
  void Add(const Entry& e);
};
// The references of one agent database's sessions, appended to `out`; a
// database that cannot be opened or lacks the session tables adds none.
void listAgentDatabase(const std::string& db_path, const std::string& profile,
                       std::vector<TraceRef>& out);
// The entries of one session of an agent database, in row order; rows that
// do not decode are skipped. Open and query errors come back.
Status readDatabaseEntries(const TraceRef& ref, const std::function<bool(Entry&&)>& entry);
// "agents" followed two elements later by "sessions" gives the element
// between them; else "unknown".
std::string profileFromSourcePath(const std::string& path);
std::string normalizeTitle(std::string_view text);
// The reference of one session file, or nullopt when it does not qualify.
std::optional<TraceRef> readTraceMetadata(const std::string& path, int64_t updated_ms,
                                          std::string directory);
}  // namespace detail

}  // namespace wispen::openclawsession
