// Where the inventory heartbeat writes (inventory_state.jsonl beside the
// runtime log) and the read side of its state file (inventory-state.json in
// the same folder), which the endpoint status reads without the lock to
// report the last heartbeat. Light header: standard types and errors only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::endpoint::inventory {

// inventory-state.json.
struct State {
  std::string LastEmittedAt;       // UTC RFC 3339, whole seconds, "Z"
  std::string LastSnapshotDigest;  // the latest scan's digest, whatever home it covered
  std::map<std::string, std::string> LastSnapshotDigests;  // home hash -> digest
};

// "inventory_state.jsonl" in the runtime log's folder; for an empty path the
// mode's default log folder (~/.wispen/endpoint/logs, relative to the
// current folder when no home is known, or the system log folder).
std::filesystem::path LogPath(const std::string& runtime_log_path, bool user_mode);
// "inventory-state.json" in the folder of LogPath.
std::filesystem::path StatePathForLog(const std::string& runtime_log_path, bool user_mode);

// The state file's contents. A missing file or one holding only white space
// is the empty state without an error; a read or decode failure gives the
// empty state's place to that error. Keys the record lacks are ignored.
wispen::Result<State> ReadState(const std::filesystem::path& path);

}  // namespace wispen::endpoint::inventory
