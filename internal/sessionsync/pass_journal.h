// The journal that makes a collection pass safe to kill: a marker beside the
// cursor file says a pass that writes to the runtime log has begun and where
// the log stood then. A pass that finds the marker of one that never
// finished reads the ids of the events the log received since, so that the
// events the killed pass wrote past its saved cursors are not written again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"

namespace wispen::sessionsync {

// Event ids already in the runtime log that a pass must not append again.
struct WrittenIds {
  std::unordered_set<std::string> ids;
  // The events a sink accepted without appending because their id is here
  // (counted by the sink, which holds this record as const and shares it).
  std::shared_ptr<std::atomic<int64_t>> passed = std::make_shared<std::atomic<int64_t>>(0);
  bool Contains(std::string_view id) const { return ids.count(std::string(id)) != 0; }
};

// Where the runtime log stood when a pass began: the live log's path and,
// when it existed, its device, inode and size.
struct PassMarker {
  int64_t version = 0;
  std::string log_path;
  uint64_t log_device = 0;
  uint64_t log_inode = 0;
  int64_t log_size = 0;
};
constexpr auto JsonFields(json::Tag<PassMarker>) {
  return json::List{json::Field{"version", &PassMarker::version},
                    json::Field{"log_path", &PassMarker::log_path},
                    json::Field{"log_device", &PassMarker::log_device},
                    json::Field{"log_inode", &PassMarker::log_inode},
                    json::Field{"log_size", &PassMarker::log_size}};
}

// The marker file of a cursor file: the cursor file's path and ".pass".
std::string PassMarkerPath(const std::string& state_path);

// The ids of the events in the runtime log at `log_path` from the position
// `from` on: the rest of the file that had `from`'s identity (the live log or
// one of its numbered archives, wherever rotation moved it) and every newer
// file of the family. When no file has that identity any more (or `from`
// names no file), every file of the family is read. Lines without an id
// are passed over.
Result<WrittenIds> ReadWrittenIds(const std::string& log_path, const PassMarker& from);

// The file beside a cursor file that holds the cursor file's own path as
// it was last used: the cursor file's path and ".where".
std::string CursorPlacePath(const std::string& state_path);

// The ids already in the runtime log when the cursor file at `state_path`
// has lost track of the sources: it has moved since it was last used (the
// home was copied to a new path) and the log has lines. Null otherwise (the
// common case reads no log). Records the cursor file's place for the next
// pass.
Result<std::shared_ptr<const WrittenIds>> IdsOfALostCursorFile(const std::string& state_path,
                                                               const std::string& log_path);

// One pass's journal. A pass that writes to the log with a cursor file
// begins it before it emits anything and ends it after its last save; any
// other pass gets an inert journal.
class PassJournal {
 public:
  // `state_path` is the pass's cursor file (blank: inert), `log_path` the
  // runtime log it appends to (already resolved), `writes` whether it
  // appends at all. Without a marker, one is written with where the log
  // stands now. With the marker of a pass that did not finish, the ids that
  // pass may have written are read (ReadWrittenIds) and the marker is left as
  // it is until a pass ends cleanly. A marker that does not decode reads
  // every file of the log; one that cannot be read is an error, and the pass
  // must not emit; one that cannot be written leaves the journal inert (the
  // cursor file beside it cannot be saved either, which the pass reports). A
  // marker for another log is replaced.
  static Result<PassJournal> Begin(const std::string& state_path, const std::string& log_path,
                                   bool writes);

  // The ids to pass over; null when none (no unfinished pass before, and
  // the cursor file has not lost track of the sources).
  std::shared_ptr<const WrittenIds> written() const { return written_; }
  // True when an earlier pass did not finish.
  bool recovering() const { return recovering_; }

  // Ends the pass. `saved`: the cursors of every event it emitted were
  // saved; `stopped`: a budget or retention stop ended it before it visited
  // every source. The marker is removed only when the cursors were saved and
  // the pass visited every source. After a stop it stays: the source the stop
  // cut short is read again from the last line all of whose events were
  // accepted, so the events of the cut line that were accepted, and whatever
  // an earlier killed pass wrote of the sources not visited, are offered
  // again and must be passed over. Removal errors are ignored (the next pass
  // only reads more of the log).
  void End(bool saved, bool stopped);

 private:
  std::string marker_path_;
  std::shared_ptr<const WrittenIds> written_;
  bool active_ = false;
  bool recovering_ = false;
};

}  // namespace wispen::sessionsync
