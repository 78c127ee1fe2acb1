// The Cursor session store: lists the composers of Cursor's global storage
// database (state.vscdb, table cursorDiskKV) and the agent transcripts under
// its projects folder as trace references, reads one trace's records, and
// reads the cached account e-mail. It only ever reads: files through the
// confined readers of internal/sessionfs, the database read-only through
// internal/sessionsqlite, opened anew and closed by every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/cursor/store/records.h"
#include "lib/errors/errors.h"

namespace wispen::cursorsession {

// A composer or transcript that is not there (a Read of a composer whose row
// is gone).
inline constexpr errors::Sentinel ErrNoRows{"no rows in result set"};

// Where a trace lives: "global_storage" (a composer) or "agent_transcript".
using SourceKind = std::string;
inline constexpr std::string_view kGlobalStorage = "global_storage";
inline constexpr std::string_view kAgentTranscript = "agent_transcript";

// One trace.
struct TraceRef {
  std::string ID;
  SourceKind Kind;
  // "global:" + ID for a composer; the file's path for a transcript.
  std::string SourcePath;
  std::string Title;
  std::string Preview;
  std::string Workspace;
  int64_t UpdatedAtUnixMS = 0;
  int64_t CreatedAtUnixMS = 0;
  int64_t SizeBytes = 0;
  std::string RelationshipType;  // "subagent" or empty
  std::string RelatedTo;
};

struct Store {
  std::string GlobalDBPath;
  std::string ProjectsDir;
  // False skips the transcript previews while listing (the collection pass
  // needs none, and then reads each transcript once); titles then fall back
  // to "Cursor session " and the id.
  bool Previews = true;

  // GlobalDBPath is a regular file or ProjectsDir a directory.
  bool Exists() const;
  // Every composer and transcript, by update time then id. References come
  // back together with the error when some sources failed.
  std::pair<std::vector<TraceRef>, std::optional<Error>> List() const;
  // List without the transcripts that global storage already knows (twins).
  std::pair<std::vector<TraceRef>, std::optional<Error>> ListCollected() const;
  // The records of one trace by its Kind; another kind gives none.
  // Errors: "open Cursor global storage: ...", ErrNoRows for a composer that
  // is gone, the file error of a transcript (a FIFO or device is refused).
  Result<std::vector<Record>> Read(const TraceRef& ref) const;

 private:
  std::pair<std::vector<TraceRef>, std::optional<Error>> list(bool drop_twins) const;
};

// Blank paths take the defaults; never fails.
Result<Store> NewStore(const std::string& global_db_path, const std::string& projects_dir);

// $XDG_CONFIG_HOME/Cursor/User/globalStorage/state.vscdb when XDG_CONFIG_HOME
// is not blank, else ~/.config/Cursor/User/globalStorage/state.vscdb (macOS:
// ~/Library/Application Support/...; Windows: %APPDATA%\Cursor\..., the home
// folder required). Empty when neither gives a folder.
std::string DefaultGlobalDBPath();
// ~/.cursor/projects; empty without a home folder.
std::string DefaultProjectsDir();

// Whether the Cursor CLI keeps a chat database for `chat_id` in the project
// folder `resolved_dir` (links already resolved): a regular file
// chats/<md5 of the folder>/<id>/store.db under $CURSOR_CONFIG_DIR, else
// $XDG_CONFIG_HOME/cursor, else ~/.cursor. False without any of them.
bool HasCLIChat(const std::string& resolved_dir, const std::string& chat_id);

// The records of one transcript file (timestamps fall back to 0).
Result<std::vector<Record>> ReadAgentTranscript(const std::string& path);

// The address Cursor caches under cursorAuth/cachedEmail in ItemTable (blank
// path: the default database): empty when there is no database, table or
// row, or the value has no "@" or holds white space. Errors: "open Cursor
// global storage: ...", "read Cursor account email: ...".
Result<std::string> CachedAccountEmail(const std::string& global_db_path);

namespace detail {
// The rules of the default database path, from the platform's inputs.
std::string LinuxGlobalDBPath(std::string_view xdg_config_home, std::string_view home);
std::string WindowsGlobalDBPath(std::string_view app_data, std::string_view home);

// Previews and titles.
std::string truncateLine(std::string_view text, size_t limit);
std::string richTextPreview(std::string_view text);
std::string composerPreview(const ComposerData& composer);
// The preview of a transcript's content (already read).
std::string transcriptPreviewOf(const std::vector<json::Value>& entries);
std::string transcriptPreview(const std::string& path);
std::string userTextFromRecord(const json::Value& entry);

// Workspace directories. `stat_dir` answers whether a path is a directory
// (nullopt: the status call failed); the default goes through
// sessionfs::Stat.
using StatFunc = std::function<std::optional<bool>(const std::string& path)>;
std::optional<bool> ConfinedIsDir(const std::string& path);
std::string normalizeDirectoryCandidate(std::string_view text,
                                        const StatFunc& stat = ConfinedIsDir);
std::string directoryCandidate(const json::Value* v, const StatFunc& stat = ConfinedIsDir);
std::string directoryFromContext(const json::Value* ctx, const StatFunc& stat = ConfinedIsDir);
std::string directoryFromTool(const ToolFormerData* tool);
std::string resolveComposerWorkspace(QueryRower* q, const std::string& composer_id,
                                     const ComposerData& composer,
                                     const StatFunc& stat = ConfinedIsDir);
std::optional<BubbleData> readBubbleFrom(QueryRower* q, const std::string& composer_id,
                                         const std::string& bubble_id);
// The project directory behind a dash-encoded folder name, walked from "/"
// (with `windows`: from "\" and, for a one-letter first part, its drive
// root); the name unchanged when nothing resolves, empty for no parts.
std::string resolveDashEncodedProjectDirectory(std::string_view name, const StatFunc& stat,
                                               bool windows);
std::string resolveDashEncodedProjectDirectory(std::string_view name);

// File names and ids.
bool isTranscriptFilename(std::string_view name);
std::string traceIDFromFilename(std::string_view name);
std::string normalizeTraceID(std::string_view text);
int64_t birthUnixMS(const std::string& path, int64_t fallback);
}  // namespace detail

}  // namespace wispen::cursorsession
