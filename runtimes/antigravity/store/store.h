// The read-only view of the Antigravity CLI's conversations: every brain
// folder on the machine (the CLI's two and the launcher's per-slot folders),
// the conversations each holds with their transcript and modification time,
// their rows of the summaries database beside it, and one transcript read
// line by line through a capped reader into steps. Conversation folders come
// from listed folder names only. All file access goes through
// internal/sessionfs; databases are opened read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::antigravitysession {

// A transcript line longer than this many bytes is dropped as malformed.
inline constexpr size_t kMaxLineBytes = 16777215;
// The read buffer of a transcript.
inline constexpr size_t kReadBuffer = 65536;

// A conversation's row of the summaries database.
struct Summary {
  std::string Title;
  std::string WorkingDirectory;
  std::string ProjectID;
  std::string ParentConversationID;
  int64_t NestingDepth = 0;
};

// One conversation of a brain folder.
struct SessionRef {
  std::string ID;
  std::string SourcePath;
  std::string TranscriptPath;
  bool Full = false;  // transcript_full.jsonl rather than transcript.jsonl
  int64_t ModTimeUnixMS = 0;
  std::optional<antigravitysession::Summary> Summary;
  std::string GenerationsPath;  // empty when the file does not exist
};

struct ToolCall {
  std::string Name;
  std::string Args;  // the raw JSON text as read
  std::optional<json::Value> Arguments;  // an object; absent when Args is not one
};

// One transcript line.
struct Step {
  std::optional<int64_t> StepIndex;
  std::string Source;
  std::string Type;
  std::string Status;
  std::string CreatedAt;
  std::string Content;
  std::string Thinking;
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> CacheReadTokens;
  std::optional<int64_t> OutputTokens;
  std::vector<ToolCall> ToolCalls;
  int64_t Line = 0;  // 1-based line number in the transcript
};

// One brain folder and its summaries database (the parent folder's
// conversation_summaries.db).
struct Store {
  std::string BrainDir;
  std::string DBPath;

  // The conversations, oldest transcript first (equal times by id). A
  // missing brain folder gives none; another listing error is returned alone.
  // A summaries error ("open Antigravity conversation summaries: ..." or
  // "read Antigravity conversation summaries: ...") comes with the
  // conversations, which then carry no summary.
  std::vector<SessionRef> List(std::optional<Error>* error) const;
};

struct Stores {
  std::vector<Store> items;
  // Every store's conversations merged by id (the first occurrence wins,
  // taking a summary or generations path from a later one when it has
  // none), oldest first. A store's failure is "BRAIN_DIR: ...", joined.
  std::vector<SessionRef> List(std::optional<Error>* error) const;
};

// The brain folders in reading order: ~/.gemini/antigravity-cli/brain,
// ~/.gemini/antigravity/brain, then <root>/<slot>/brain for each slot folder
// of $APPDATA/orca/agy-sessions (else ~/AppData/Roaming/orca/agy-sessions)
// and ~/.gemini/sessions that has one.
std::vector<std::string> DefaultBrainDirs();
std::string DefaultBrainDir();
// A blank folder takes DefaultBrainDir(); the text is otherwise kept as is.
Store NewStore(const std::string& brain_dir);
// One store for a non-blank folder, else one per DefaultBrainDirs() entry.
Stores NewStores(const std::string& brain_dir);

// What one transcript read gave.
struct Transcript {
  std::vector<Step> steps;
  int64_t lines = 0;
  int64_t malformed = 0;
};

// Reads the transcript line by line, never holding more than one line of at
// most kMaxLineBytes (a longer line is read past and counted as malformed,
// as is one that is not a JSON object of the step's types). A missing file
// gives nothing and no error; anything but a regular file is refused without
// being opened for reading ("read PATH: not a regular file"); open and read
// errors are "read PATH: ..." (with what was read before a read error).
Result<Transcript> readTranscript(const std::string& path, bool full,
                                  Transcript* partial = nullptr);

namespace detail {
// The first element of a JSON array of texts as a local path ("" for other
// schemes, an empty array or text that is no such array).
std::string firstWorkspacePath(std::string_view workspace_uris);
// The args text as an object; in a short transcript each text value that is
// itself JSON is replaced by its value.
std::optional<json::Value> decodeArgs(std::string_view args, bool decode_texts);
// One transcript line as a step; nullopt when it does not decode.
std::optional<Step> decodeStep(std::string_view line);
}  // namespace detail

}  // namespace wispen::antigravitysession
