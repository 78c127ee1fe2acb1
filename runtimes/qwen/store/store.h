// The Qwen Code session store: its chat files (one JSON Lines file per
// session, projects/<project>/chats/<session id>.jsonl under Qwen Code's
// folder), the reading of a file into numbered records, and the per-file
// cursors of the collection pass. Every file access goes through the
// confined reads of internal/sessionfs; nothing here writes to Qwen Code's
// files. A file is streamed through one buffer, never held whole. Depends on
// internal/sessionfs, internal/sessionsync and the lib layers only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionfs/lines.h"
#include "internal/sessionsync/line_cursor.h"
#include "internal/sessionsync/path_cursors.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::qwensession {

// No more than this many bytes of one line (its line feed counted) are
// held; a longer line is streamed past and counted malformed.
inline constexpr int64_t kMaxLineBytes = 10485760;
// A listing keeps at most this many chat files: the newest ones.
inline constexpr size_t kMaxSessionFiles = 15000;

// One chat file.
struct SessionRef {
  // The first record's "sessionId" when it is a non-empty text, else the
  // file name without ".jsonl".
  std::string ID;
  std::string Path;  // as the walk produced it; part of every event key
  int64_t ModTimeMS = 0;
  int64_t SizeBytes = 0;
  std::string Workspace;  // the first record's "cwd", trimmed
};

// One record of a chat file.
struct Entry {
  int64_t Line = 0;  // 1-based, every line of the file counted
  json::Value Data;  // an object
};

// The counts of one read.
using ReadStats = sessionfs::JsonLineStats;

// How far one chat file has been collected.
using Cursor = sessionsync::LineCursor;

// The cursor file: version 1 and one cursor per absolute file path.
struct State : sessionsync::PathCursors<Cursor> {
  // The cursor of a chat file (by its absolute path), created when missing.
  Cursor& cursor(const std::string& path);
  Status Save(const std::string& path);
};

using EntrySink = std::function<bool(Entry&&)>;

// Qwen Code's folder for `home`, where its hooks' settings file lives too:
// QWEN_HOME when it is not empty, a leading tilde expanded against `home`,
// made absolute; else home/.qwen. A blank home then gives "home directory
// is required to resolve Qwen Code's directory".
Result<std::string> QwenDir(std::string_view home);

// QwenDir of $HOME joined with "projects". Errors: "resolve home directory:
// ..." and QwenDir's.
Result<std::string> DefaultProjectsDir();

class Store {
 public:
  std::string ProjectsDir;

  // The projects folder can be examined and is a folder.
  bool Exists() const;
  // The chat files (regular files named "*.jsonl" in a folder named
  // "chats", at any depth under the projects folder), oldest first, equal
  // times by path; past kMaxSessionFiles the newest are kept. A missing or
  // unreadable folder lists as empty.
  Result<std::vector<SessionRef>> List() const;
  // Hands each record of the file from line 1 to `sink` (false stops).
  // Lines that are not a JSON object and over-long lines are counted
  // malformed and skipped; an unfinished last line is not handed over and
  // sets Partial. What is not a regular file is refused after opening.
  Status Scan(const SessionRef& ref, const EntrySink& sink, ReadStats* stats) const;
  // Every record of the file, as Scan gives them.
  Result<std::vector<Entry>> Read(const SessionRef& ref, ReadStats* stats) const;
};

// A store on `dir` (used as given) or, when it is blank, on
// DefaultProjectsDir.
Result<Store> NewStore(const std::string& dir);

// The user-mode cursor file: qwen.json in the user state folder.
std::string DefaultStatePath();
// The system-mode cursor file: qwen.json in the system base's state folder.
std::string SystemStatePath();
// Empty path or missing file: a fresh state. Not JSON: "read Qwen Code
// collector state PATH: ...". Another version or no "files": a fresh state.
Result<State> LoadState(const std::string& path);

// A cursor key: the path made absolute and clean (unchanged when that
// cannot be done).
std::string StateKey(const std::string& path);

}  // namespace wispen::qwensession
