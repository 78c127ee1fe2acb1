// The Grok Build pre-2.0 session store: one folder per session under
// ~/.grok/sessions/<escaped working directory>/<session id>/ with a summary,
// a prompt context, three JSON Lines streams (chat history, lifecycle rows,
// the agent's update stream) and captured terminal output. Read-only; every
// file access goes through internal/sessionfs. Knows nothing of events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::groksession {

inline constexpr std::string_view kHarness = "grok";

// Longest line read from chat_history.jsonl and events.jsonl, and from
// updates.jsonl; a longer line is skipped and counted as malformed.
inline constexpr int64_t kChatLineCap = 1048575;
inline constexpr int64_t kUpdatesLineCap = 67108863;

// summary.json of a pre-2.0 session.
struct Summary {
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string GeneratedTitle;
  std::string SessionSummary;
  std::string CurrentModelID;
  std::string HeadBranch;
  std::string HeadCommit;
  std::string SessionKind;
  int64_t NumMessages = 0;
  int64_t NumChatMessages = 0;
  int64_t ChatFormat = 0;
  std::string LastActiveAt;
  std::string RequestID;
  std::string GrokHome;
};

// prompt_context.json of a pre-2.0 session.
struct PromptContext {
  std::string WorkingDirectory;
  std::string OSName;
  std::string ShellPath;
  int64_t Version = 0;
  std::string PromptMode;
  bool IsNonInteractive = false;
};

// One listed pre-2.0 session.
struct SessionRef {
  std::string ID;  // the session folder's name
  // The workspace folder's name decoded as a URL path segment; the raw name
  // when it does not decode.
  std::string Workspace;
  std::string SourcePath;  // the session folder
  // The latest of the folder's modification time, those of
  // chat_history.jsonl, events.jsonl and updates.jsonl, and the summary's
  // updated_at; 0 when unknown. (Appending to a file leaves its folder's
  // time alone, so the files themselves are looked at.)
  int64_t ModTimeUnixMS = 0;
  // Absent when summary.json does not parse or says nothing descriptive.
  std::optional<groksession::Summary> Summary;
};

// Records of the JSON Lines files. `Index` is the record's 1-based physical
// line; it is never read from or written to JSON. Members held as json::Value
// keep the value undecoded (null when the key is missing).
struct Reasoning {
  std::string Text;
  std::string Encrypted;
  std::string ID;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  json::Value Arguments;
};

// One line of chat_history.jsonl.
struct ChatMessage {
  std::string Type;
  json::Value Content;
  std::optional<groksession::Reasoning> Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string ModelID;
  std::string ModelFingerprint;
  std::string SyntheticReason;
  int64_t Index = 0;
};

// One line of events.jsonl.
struct LifecycleEvent {
  std::string Type;
  std::string TS;
  std::string SessionID;
  std::optional<int64_t> TurnNumber;
  std::string ModelID;
  std::string ToolName;
  std::string Decision;
  int64_t WaitMS = 0;
  int64_t DurationMS = 0;
  std::string Outcome;
  std::string CancellationCategory;
  std::string ToolCallID;
  int64_t ConversationMessageCount = 0;
  int64_t Index = 0;
};

struct TurnUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedReadTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t ModelCalls = 0;
  std::map<std::string, json::Value> ModelUsage;
};

// The exit code of a tool's rawOutput: taken when rawOutput is an object
// whose "exit_code" is an integer; absent for anything else, which never
// makes the line unreadable.
struct ToolRawOutput {
  std::optional<int64_t> ExitCode;
};

// The body's own _meta: the model id and the name of the tool object kept
// under the runtime vendor's namespaced key (its web domain and "/tool").
struct UpdateBodyMeta {
  std::string ModelID;
  std::string ToolName;
};

struct UpdateBody {
  std::string SessionUpdate;
  json::Value Content;
  std::string ToolCallID;
  std::string Title;
  std::string Status;
  json::Value RawInput;
  ToolRawOutput RawOutput;  // derived from RawOutputJSON after decoding
  json::Value Entries;
  std::string EventName;
  std::string PromptID;
  std::string StopReason;
  int64_t ElapsedMS = 0;
  std::optional<TurnUsage> Usage;
  UpdateBodyMeta Meta;  // derived from MetaJSON after decoding

  json::Value RawOutputJSON;  // "rawOutput" as written
  json::Value MetaJSON;       // "_meta" as written
};

struct UpdateMeta {
  std::string EventID;
  int64_t AgentTimestampMS = 0;
  std::string PromptID;
};

struct UpdateParams {
  UpdateBody Update;
  UpdateMeta Meta;
};

// One line of updates.jsonl.
struct Update {
  int64_t Timestamp = 0;    // seconds
  int64_t TimestampUS = 0;  // microseconds
  std::string Method;
  UpdateParams Params;
  int64_t Index = 0;
};

// What the mapping needs of one update record to group the stream into
// items and reconcile the lifecycle rows with it. A lean read keeps these in
// place of the decoded records, beside the records' bytes, and the mapping
// decodes a record again only when it makes its events: a session's records
// are then never all held decoded at once.
struct UpdateHead {
  std::string Kind;          // params.update.sessionUpdate
  std::string PromptID;      // params.update.prompt_id
  std::string MetaPromptID;  // params._meta.promptId
  std::string ModelID;       // the model id of params.update._meta
  std::string EventName;     // params.update.event_name
  // The call id of a tool_call_update whose status is "failed" (any case).
  std::string FailedCallID;
  int64_t AtUS = 0;  // the record's time in Unix microseconds; 0 when none
  int64_t Index = 0;
  size_t Offset = 0, Length = 0;  // the record's bytes in SessionData::UpdateBytes
};

// Where one chat-history record lies in SessionData::ChatBytes, for a lean
// read: the mapping decodes it again when it makes its events.
struct ChatHead {
  bool Assistant = false;  // its type is "assistant"
  int64_t Index = 0;
  size_t Offset = 0, Length = 0;
};

// One session as read.
struct SessionData {
  // The reference read; Workspace replaced by the prompt context's working
  // directory when that is set, Summary filled from summary.json when the
  // reference had none and the file parses.
  SessionRef Ref;
  std::optional<PromptContext> Prompt;
  std::vector<ChatMessage> Chat;
  // A lean read leaves Chat empty and keeps instead where each record lies
  // in the records' bytes.
  std::vector<ChatHead> ChatHeads;
  std::string ChatBytes;
  std::vector<LifecycleEvent> Lifecycle;
  std::vector<Update> Updates;
  // A lean read leaves Updates empty and keeps instead each record's head and
  // the records' bytes one after another.
  std::vector<UpdateHead> UpdateHeads;
  std::string UpdateBytes;
  // Physical lines of each file, blank, malformed and over-long ones too.
  int64_t ChatLines = 0;
  int64_t LifecycleLines = 0;
  int64_t UpdatesLines = 0;
  // Terminal output by key (terminal/<key>.log, see readSession).
  std::map<std::string, std::string> TerminalLogs;
};

// What reading one session gave: the data (partial on error), the malformed
// lines of the three streams (counted also when the read failed) and the
// first failure.
struct ReadResult {
  SessionData data;
  int64_t malformed = 0;
  std::optional<Error> error;
};

// Reads the session `ref` names: prompt_context.json, chat_history.jsonl,
// events.jsonl, updates.jsonl, summary.json (when the reference has none) and
// terminal/*.log. A missing file changes nothing; a file that is not a
// regular file (a FIFO, a device) is refused without being read and fails
// the read like an I/O error does ("read PATH: ..."), as does an unreadable
// terminal folder. Terminal logs are keyed by the name without ".log", cut at
// its last "-" when that stands after the sixth character.
// A lean read (`lean`) keeps the chat history as ChatHeads and ChatBytes,
// the update stream as UpdateHeads and UpdateBytes (see SessionData): no
// record is held decoded, and the mapping gives the same events.
ReadResult readSession(const SessionRef& ref, bool lean = false);

namespace detail {
// The head of a decoded record (Offset and Length left 0).
UpdateHead updateHead(const Update& u);
// One line of updates.jsonl decoded as readSession decodes it, with `index`
// as its line; false when it is not a record.
bool decodeUpdate(std::string_view line, int64_t index, Update* out);
// One line of chat_history.jsonl decoded likewise.
bool decodeChat(std::string_view line, int64_t index, ChatMessage* out);
}  // namespace detail

// The reference that List gives for the session folder `dir` (the name of
// its parent folder is the escaped working directory); an error when the
// folder is not a session.
Result<SessionRef> sessionRefAt(const std::string& dir);

// .grok/sessions in the home, or relative to the working folder without one.
std::string DefaultSessionsDir();

// The pre-2.0 store.
class Store {
 public:
  std::string Dir;

  // Dir exists and is a folder.
  bool Exists() const;
  // Every folder two levels down (workspace, then session) that holds a
  // summary.json file and a chat_history.jsonl or updates.jsonl file, oldest
  // first (equal times by id). A missing Dir lists as empty; another failure
  // to read it is returned; an unreadable workspace folder is passed over.
  // Folder names, never file contents, make the paths.
  Result<std::vector<SessionRef>> List() const;
  // readSession of `ref`.
  ReadResult Read(const SessionRef& ref) const { return readSession(ref); }
};

// A store on `dir`, or on DefaultSessionsDir when it is blank.
Store NewStore(const std::string& dir);

// An RFC 3339 time (with or without a fraction of a second) in Unix
// milliseconds; 0 for an empty or unreadable text.
int64_t parseMillis(std::string_view text);

}  // namespace wispen::groksession
