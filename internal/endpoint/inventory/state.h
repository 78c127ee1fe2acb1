// Where the inventory heartbeat writes (inventory_state.jsonl beside the
// runtime log) and its state file (inventory-state.json in the same folder):
// the heartbeat holds it under an exclusive lock on "inventory-state.json.lock"
// for one run; the endpoint status reads it without the lock to report the
// last heartbeat. Light header: standard types and errors only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace wispen::endpoint::inventory {

// inventory-state.json.
struct State {
  std::string LastEmittedAt;       // UTC RFC 3339, whole seconds, "Z"
  std::string LastSnapshotDigest;  // the latest scan's digest, whatever home it covered
  std::map<std::string, std::string> LastSnapshotDigests;  // home hash -> digest

  // The digest remembered for a home: its entry; the empty text when the map
  // has entries but none for it (or the key is empty); the single
  // LastSnapshotDigest of an older file whose map is empty.
  std::string DigestFor(const std::string& key) const;
  // A copy with LastSnapshotDigest set to the digest and, for a non-empty
  // key, the key's entry set in a copy of the map.
  State WithDigest(const std::string& key, const std::string& digest) const;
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

// The state file as the heartbeat holds it: the lock file stays open with an
// exclusive lock until Close (or destruction). Move-only.
class LockedState {
 public:
  LockedState();
  LockedState(LockedState&&) noexcept;
  LockedState& operator=(LockedState&&) noexcept;
  ~LockedState();

  // Writes the state (two-space indent, keys in order, map keys sorted, no
  // final line feed), mode 0644, creating the folder (0755) again. The file
  // is replaced through a temporary file in the same folder and a rename, so
  // a reader without the lock never meets half a file.
  Status Save(const State& state) const;
  // Releases the lock (once) and closes the lock file; the unlock's error,
  // else the close's. A second call does nothing.
  Status Close();

 private:
  friend wispen::Result<std::pair<LockedState, State>> LockState(const std::filesystem::path& path);
  struct Held;
  std::filesystem::path path_;
  std::unique_ptr<Held> held_;
};

// Creates the state's folder (0755), opens or creates "<path>.lock" (0644,
// never written), waits for its exclusive lock and reads the state. A state
// file that does not decode fails (the lock is then released).
wispen::Result<std::pair<LockedState, State>> LockState(const std::filesystem::path& path);

// The state as Save writes it.
std::string EncodeState(const State& state);

}  // namespace wispen::endpoint::inventory
