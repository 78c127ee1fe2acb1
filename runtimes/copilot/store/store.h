// The GitHub Copilot CLI session store: Copilot's home, its per-session
// folders under "session-state" (an append-only JSON Lines event log
// "events.jsonl" beside a small "workspace.yaml"), the reading of a log into
// numbered records, and the cursor file the collection pass keeps. Every file
// access goes through the confined reads of internal/sessionfs; nothing here
// writes to Copilot's files. Depends on the lib/ layers and sessionfs only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionsync/path_cursors.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::copilotsession {

// No more than this many bytes of one line (its line feed counted) are held;
// a longer line is read to its end, discarded and counted malformed.
inline constexpr int64_t kMaxLineBytes = 8388608;
// The reads of an event log go through a buffer of this size.
inline constexpr size_t kReadBufferBytes = 65536;
// A workspace file larger than this gives no workspace facts.
inline constexpr int64_t kMaxWorkspaceBytes = 1 << 20;

// The facts of a session's workspace.yaml; every key optional.
struct WorkspaceMeta {
  std::string ID;
  std::string CWD;
  std::string GitRoot;
  std::string Repository;
  std::string Branch;
  std::string Name;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t SummaryCount = 0;
};

// One session found by List: a session folder, or a session file of the
// older flat form (session-state/<id>.jsonl, no workspace file).
struct SessionRef {
  // The folder's name, or the workspace file's non-blank id as written; for
  // a flat file its name without ".jsonl".
  std::string ID;
  // The folder joined with "events.jsonl", or the flat file; the cursor key.
  std::string Path;
  // The session-state folder joined with the folder's name; empty for a
  // flat file.
  std::string Dir;
  std::string CopilotDir;
  int64_t ModTimeUnixMS = 0;
  int64_t SizeBytes = 0;
  std::optional<WorkspaceMeta> Meta;
};

// One decoded line of an event log.
struct Record {
  int64_t Line = 0;  // 1-based, every complete line counted
  std::string ID;
  std::string ParentID;
  json::Value Time;  // "timestamp": a number or a text (null when absent)
  std::string Type;
  json::Value Data;  // always an object
  std::string Raw;   // the line as read, without its line ending
};

// How far one event log has been collected.
struct Cursor {
  int64_t last_line = 0;
  int64_t size_bytes = 0;
  int64_t mtime_unix_ms = 0;
  bool started = false;
  bool partial_tail = false;
};

// The cursor file: version 1 and one cursor per event-log path.
using State = sessionsync::PathCursors<Cursor>;

// The counts of one read of a log.
struct ReadStats {
  int64_t Lines = 0;        // complete lines
  int64_t Records = 0;      // lines that decoded into records
  int64_t Malformed = 0;    // malformed and oversized lines
  bool Partial = false;     // the file ended in a line without a line feed
  std::optional<Error> LineError;  // the first malformed or oversized line's error
};

// What Read gives back: every record in file order, the counts, and a
// failure to open or read the file (with what was gathered before it).
struct ReadResult {
  std::vector<Record> Records;
  ReadStats Stats;
  std::optional<wispen::Error> Failure;
};

// Decodes one line (without its line ending) numbered `line`. Errors:
// "GitHub Copilot CLI event line N: ..." for a line that is not an object or
// whose "id", "parentId" or "type" is not a text or "data" neither an object
// nor null, and "GitHub Copilot CLI event line N: missing type".
Result<Record> DecodeRecord(std::string_view text, int64_t line);

// Copilot's home: COPILOT_HOME trimmed when not blank, else ~/.copilot.
// Errors: "resolve home directory: ..." and "home directory is empty".
Result<std::string> DefaultCopilotDir();

// Called with each record of a streamed read; returning false stops it.
using RecordSink = std::function<bool(Record&&)>;

class Store {
 public:
  std::string CopilotDir;
  std::string SessionStateDir;

  // The session-state folder can be examined and is a directory.
  bool Exists() const;
  // Every session folder holding an event log and every flat session file
  // (<id>.jsonl, unless a folder <id> holds the session), oldest log first
  // (equal times by path). A missing session-state folder lists as empty; another
  // listing failure gives "read GitHub Copilot CLI session directory: ...".
  // A folder without a log, or whose log cannot be examined or is a
  // directory, is left out; an unreadable, oversized or broken workspace
  // file only leaves Meta absent.
  Result<std::vector<SessionRef>> List() const;
  // Every record of the log from line 1, with the counts. Malformed and
  // oversized lines are counted and skipped; an unfinished last line is not
  // counted and sets Partial. What is not a regular file (a FIFO named
  // events.jsonl) is refused after opening, never read.
  ReadResult Read(const SessionRef& ref) const;
  // The same read, handing each record to `sink` as soon as it is decoded,
  // so a log is never held whole. The stats cover the lines consumed; the
  // result is a failure to open or read.
  Status Scan(const SessionRef& ref, const RecordSink& sink, ReadStats* stats) const;
};

// A store on `dir` trimmed, or on DefaultCopilotDir when that is empty.
Result<Store> NewStore(const std::string& dir);

// The user-mode cursor file: .wispen/endpoint/state/copilot.json in the home,
// or wispen/endpoint/state/copilot.json below the temporary folder.
std::string DefaultStatePath();
// The system-mode cursor file: copilot.json in the system base's state folder.
std::string SystemStatePath();
// Empty path or missing file: a fresh state. Not JSON: "read GitHub Copilot
// CLI collector state PATH: ...". Another version or no "files": a fresh
// state (a newer version is refused and left as it is).
Result<State> LoadState(const std::string& path);
// Empty path: nothing. Otherwise stamps version 1 and replaces the file
// (0600, through PATH.tmp and a rename).
Status SaveState(const std::string& path, State& state);

namespace detail {
// The workspace facts of a workspace file's bytes; nullopt when the bytes
// are over the cap, not YAML, of the wrong kind, or hold none of the id,
// folder, repository, branch and name.
std::optional<WorkspaceMeta> ParseWorkspaceMeta(std::string_view bytes);
}  // namespace detail

}  // namespace wispen::copilotsession
