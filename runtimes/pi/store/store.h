// The Pi session store: the session files (one JSON Lines file per session,
// at any depth under the agent folder's "sessions"), the facts of each
// file's header line, the reading of a file into numbered entries, and the
// per-file cursors of the collection pass. Every file access goes through
// the confined reads of internal/sessionfs; nothing here writes to Pi's
// files. A file is streamed through one 64 KiB buffer, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/pi/store/pisession.h"
#include "internal/sessionfs/lines.h"
#include "internal/sessionsync/line_cursor.h"
#include "internal/sessionsync/path_cursors.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::pisession {

// No more than this many bytes of one line (its line feed counted) are
// held; a longer line is streamed past and counted malformed.
inline constexpr int64_t kMaxLineBytes = 10485760;
inline constexpr size_t kReadBufferBytes = 65536;
// A listing keeps at most this many session files: the newest ones.
inline constexpr size_t kMaxSessionFiles = 15000;

// One session file.
struct SessionRef {
  // The header's "id" (trimmed) when it is a non-empty text, else the id
  // from the file name.
  std::string ID;
  std::string Path;  // as the walk produced it; part of every event key
  int64_t ModTimeMS = 0;
  int64_t SizeBytes = 0;
  std::string Workspace;             // the header's "cwd", trimmed
  std::optional<json::Value> Header;  // the parsed header line
};

// One record of a session file.
struct Entry {
  int64_t Line = 0;  // 1-based, every line of the file counted
  json::Value Data;  // an object, or null for a line holding null
};

// The counts of one read.
using ReadStats = sessionfs::JsonLineStats;

// How far one session file has been collected.
using Cursor = sessionsync::LineCursor;

// The cursor file: version 1 and one cursor per absolute file path.
struct State : sessionsync::PathCursors<Cursor> {
  // The cursor of a session file (by its absolute path), created when
  // missing.
  Cursor& cursor(const std::string& path);
  // Writes the state through the Pi descriptor.
  Status Save(const std::string& path);
};

using EntrySink = std::function<bool(Entry&&)>;

// AgentDir of the user's home, joined with "sessions". Errors: "resolve home
// directory: ..." and AgentDir's.
Result<std::string> DefaultSessionsDir();

class Store {
 public:
  std::string SessionsDir;

  // The sessions folder can be examined and is a folder.
  bool Exists() const;
  // The session files (".jsonl" in any case, regular files only) under the
  // sessions folder, oldest first, equal times by path. When more than
  // 15,000 match, the 15,000 newest by modification time are kept. A
  // missing or unreadable folder lists as empty.
  Result<std::vector<SessionRef>> List() const;
  // Every entry of the file from line 1. Malformed and over-long lines are
  // counted and skipped; an unfinished last line is not counted and sets
  // Partial. What is not a regular file is refused after opening.
  Result<std::vector<Entry>> Read(const SessionRef& ref, ReadStats* stats) const;
  // The same read, handing each entry to `sink` as it is decoded;
  // `opened` (when set) is called once the file is open and before the
  // first entry.
  Status Scan(const SessionRef& ref, const EntrySink& sink, ReadStats* stats,
              const std::function<void()>& opened = nullptr) const;
};

// A store on `dir` (used as given) or, when it is blank, on
// DefaultSessionsDir.
Result<Store> NewStore(const std::string& dir);

// The user-mode cursor file: .wispen/endpoint/state/pi.json in the home, or
// wispen/endpoint/state/pi.json below the temporary folder.
std::string DefaultStatePath();
// The user-mode cursor file of Pi or a flavour of it: DefaultStatePath for
// Pi, else the same folder's "<its folder>.json" (omp.json).
std::string DefaultStatePathOf(runtimes::catalog::Runtime r);
// The system-mode cursor file: pi.json in the system base's state folder.
std::string SystemStatePath();
// Empty path or missing file: a fresh state. Not JSON: "read Pi collector
// state PATH: ...". Another version or no "files": a fresh state.
Result<State> LoadState(const std::string& path);

// A cursor key: the path made absolute and clean (unchanged when that
// cannot be done).
std::string StateKey(const std::string& path);

namespace detail {
// The session id of a file name: the stem's text after its last "_" (unless
// that is its last character), else the whole stem.
std::string IDFromFileName(std::string_view name);
}  // namespace detail

}  // namespace wispen::pisession
