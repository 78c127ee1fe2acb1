// The Cline collector: reads the Cline agent runtime's local store (task
// histories, session message files and kanban board cards) and turns it into
// events. This header is its store: where the Cline directory is, which traces
// it holds and how one is read back. Every file access goes through
// internal/sessionfs so a confined system-mode sweep can read a console
// user's store. The store only reads and keeps no cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtimes/cline/store/records.h"
#include "lib/errors/errors.h"

namespace wispen::clinesession {

// History and messages files larger than this are refused.
inline constexpr int64_t kMaxHistoryBytes = 26214400;
// The folder name of the Cline extension's VS Code global storage.
inline constexpr std::string_view kVSCodeExtensionID = "saoudrizwan.claude-dev";

// One Cline installation.
struct Store {
  std::string ClineDir;
  std::vector<std::string> TasksDirs;
  std::string SessionsDir;
  std::string KanbanWorkspacesDir;

  // True when the sessions folder, the kanban workspaces folder or any tasks
  // folder is a directory.
  bool Exists() const;
  // Every trace, sorted by update time then id. Unreadable, oversized or
  // undecodable files and folders are skipped silently.
  Result<std::vector<TraceRef>> List() const;
  // The trace's records: kanban cards directly, other kinds through
  // ReadEntries and RecordsFromEntries. Errors: "invalid Cline kanban trace
  // id %q", "Cline kanban task %s not found", and those of ReadEntries.
  Result<std::vector<Record>> Read(const TraceRef& ref) const;
  // The entries of a history or messages file. Errors: the file's stat or
  // read error as is, "Cline history %s is %d bytes, over the %d-byte limit",
  // "parse Cline history %s: ...".
  Result<std::vector<Entry>> ReadEntries(const std::string& path) const;
};

// The entries of a history or messages document: a JSON array of entry
// objects, or an object holding one under "messages", "history" or "entries"
// (the first that is an array). Other documents hold no entries; elements that
// are not objects are skipped but keep their position. A syntax error gives
// "parse Cline history PATH: ...".
Result<std::vector<Entry>> ParseEntries(std::string_view bytes, const std::string& path);

// CLINE_DIR (trimmed) when not blank, else home/.cline, else empty.
std::string ClineDir(const std::string& home);
// ClineDir of the current user's home.
std::string DefaultClineDir();
// The Cline extension's VS Code global-storage folder: below APPDATA when set,
// else below the user's configuration folder ($XDG_CONFIG_HOME, else
// ~/.config); empty without a home.
std::string DefaultClineVSCodeStorageDir();
// The store of `dir` (blank: DefaultClineDir), lexically cleaned. Fails with
// "Cline directory is empty" when no directory can be found. Touches no file.
Result<Store> NewStore(const std::string& dir);

namespace detail {
std::string normalizeTitleCandidate(std::string_view text);
bool isLowSignalTitle(std::string_view text);
std::string normalizeDirectory(std::string_view text);
std::string extractWorkingDirectoryFromText(std::string_view text);
std::string extractDirectoryFromRecord(const json::Value* object);
std::string extractTitle(const std::vector<Entry>& entries, const std::string& id);
std::string extractKanbanSummary(const json::Value& session);
std::string extractKanbanError(const json::Value& session);
bool validPathSegment(std::string_view name);
}  // namespace detail

}  // namespace wispen::clinesession
