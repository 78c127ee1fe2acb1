// The OpenClaw session store: agents/<profile>/sessions/ under the state
// directory, with the index sessions.json and one JSON Lines file per
// session. Listing decodes each qualifying file once for its metadata and
// keeps only that; reading gives a file's records.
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
};

// $OPENCLAW_STATE_DIR trimmed when not blank, else ~/.openclaw. Errors:
// "resolve home directory: ...", "home directory is empty".
Result<std::string> DefaultOpenClawDir();

class Store {
 public:
  std::string OpenClawDir;

  // True when agents/ is a directory.
  bool Exists() const;
  // Every session file of every profile: the index's entries whose file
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

namespace detail {
// "agents" followed two elements later by "sessions" gives the element
// between them; else "unknown".
std::string profileFromSourcePath(const std::string& path);
std::string normalizeTitle(std::string_view text);
// The reference of one session file, or nullopt when it does not qualify.
std::optional<TraceRef> readTraceMetadata(const std::string& path, int64_t updated_ms,
                                          std::string directory);
}  // namespace detail

}  // namespace wispen::openclawsession
