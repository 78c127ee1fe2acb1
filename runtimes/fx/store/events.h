// The fx event log: one JSON envelope per line of events.jsonl, decoded into
// typed frames of the five payload kinds the collector reads. The log is read
// as a stream, one line at a time and never whole, up to the manifest's
// committed length; an unfinished last line is never decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/fx/store/store.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::fxsession {

// One frame line may hold this many bytes, its line end included.
inline constexpr size_t kMaxFrameBytes = 8388608;
// The reader's buffer.
inline constexpr size_t kReadBufferBytes = 64 * 1024;

// The identity of the error of a frame of another envelope version.
inline constexpr errors::Sentinel ErrUnsupportedSchema{"unsupported fx event schema version"};

// Texts that fx may write as base64 when they are not valid UTF-8 ("durable
// strings") are decoded to their bytes before the records below are read, so
// they appear here as plain text.

struct ModelUsage {
  std::string Model;
  double TotalCost = 0;
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadTokens = 0, CacheWriteTokens = 0;
  std::optional<int64_t> ReasoningTokens;
};

// Session totals so far.
struct UsageSnapshot {
  std::string Billing;
  int64_t APIDurationMS = 0, WallDurationMS = 0;
  double TotalCost = 0;
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadTokens = 0, CacheWriteTokens = 0;
  int64_t BillableWebSearchCalls = 0, LinesAdded = 0, LinesRemoved = 0;
  std::vector<ModelUsage> Models;
};

struct SessionStarted {
  std::string ID;
  int64_t CreatedAtMS = 0;
  std::string OriginWorkspaceRoot;
  std::string WorkspaceRoot;
  std::string ConversationLang;
  std::optional<fxsession::Preferences> Preferences;
  std::optional<UsageSnapshot> Usage;
};

struct WorkspaceRebound {
  std::string PreviousWorkspaceRoot;
  std::string WorkspaceRoot;
};

struct UserImage {
  int64_t ID = 0;
  std::string Path;
  std::string MediaType;
};

struct UserTurn {
  std::string Text;
  std::vector<UserImage> Images;
  std::string WorkID;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string ArgumentsJSON;
  std::optional<std::string> ProviderResult;
};

struct Lifecycle {
  int64_t TurnID = 0;
  std::string CallID;
};

struct DiffLine {
  std::string Kind;  // context, addition, deletion, elision, ...
  std::optional<int64_t> OldLine, NewLine;
  std::string Text;
};

// A file change a call committed.
struct CommittedFile {
  std::string Path;
  std::string Kind;  // "added" marks a new file
  std::vector<DiffLine> Lines;
  int64_t Additions = 0, Deletions = 0;
  bool Truncated = false;
  std::optional<fxsession::Lifecycle> LifecycleID;
};

struct CommandReplay {
  std::string Kind;
  std::string Handle;
  int64_t FramedBytes = 0;
};

struct ProcessOutcome {
  std::string Kind;  // "exit_code" carries an exit status
  std::optional<int64_t> Value;
};

struct TerminalReturns {
  std::string Kind;
  std::optional<int64_t> Value;
};

struct TerminalOutcome {
  std::string Kind;
  std::string Code;
  std::optional<TerminalReturns> Outcome;
};

struct ToolResult {
  std::string ToolCallID;
  std::string ToolName;
  std::string Status;  // "failure" marks a failed call
  std::string Output;
  std::optional<std::string> OutputHandle, Preview;
  int64_t OutputBytes = 0, StoredOutputBytes = 0;
  bool Truncated = false, ProviderNative = false;
  int64_t CreatedAtMS = 0;
  std::vector<std::string> PermissionFeedback;
  std::optional<fxsession::CommittedFile> CommittedFile;
  std::optional<CommandReplay> CommandOutputReplay;
  std::optional<ProcessOutcome> CommandProcess;
  std::optional<TerminalOutcome> TerminalAction;
};

struct ToolStep {
  std::optional<std::string> Assistant;
  std::vector<ToolCall> ToolCalls;
  std::vector<ToolResult> ToolResults;
};

// File evidence of a call.
struct FileRecord {
  std::string Path;
  std::optional<std::string> NewPath;
  std::string ToolCallID;
  std::string ToolName;
  std::string Action;
  std::string Status;
  bool FullFileSeen = false;
  bool Stale = false;
};

struct TokenProgress {
  int64_t InputTokens = 0, OutputTokens = 0;
  bool InputExact = false, OutputExact = false;
};

struct TurnSummary {
  int64_t StartedAtMS = 0, CompletedAtMS = 0, ThinkingDurationMS = 0, TurnDurationMS = 0;
  fxsession::TokenProgress TokenProgress;
};

struct Execution {
  int64_t SchemaVersion = 0;
  std::vector<ToolStep> ToolSteps;
  std::vector<FileRecord> Files;
  std::optional<fxsession::TurnSummary> TurnSummary;
};

struct Turn {
  std::string Kind;  // "interrupted" and "compacted_summary" are acted on
  std::optional<UserTurn> User;
  std::optional<std::string> Assistant;
  std::optional<fxsession::Execution> Execution;
  std::string LogPath;
  bool ExpectURL = false;
  std::optional<std::string> URL;
  std::optional<fxsession::ToolCall> ToolCall;  // left open by an interrupted turn
  std::vector<std::string> CompletedToolNames;
  std::string TerminalReason;
  std::string Summary;
  int64_t RemovedTurnCount = 0;
  int64_t CompactionCount = 0;
};

struct TurnCommitted {
  std::string ConversationLang;
  uint64_t TotalInputTokens = 0, TotalOutputTokens = 0;  // session totals after this turn
  std::string WorkID;
  fxsession::Turn Turn;
};

// One decoded frame; at most one payload record is set, chosen by Kind.
struct Event {
  int64_t SchemaVersion = 0;
  std::string LogGeneration;
  uint64_t Seq = 0;
  std::string EventID;
  int64_t TimestampMS = 0;
  std::string Kind;
  std::optional<fxsession::SessionStarted> SessionStarted;
  std::optional<fxsession::WorkspaceRebound> WorkspaceRebound;
  std::optional<Preferences> PreferencesChanged;
  std::optional<UsageSnapshot> UsageCheckpointed;
  std::optional<fxsession::TurnCommitted> TurnCommitted;
};

// What Read reports besides the frames.
struct ReadStats {
  int64_t Malformed = 0;  // frames that failed to decode, over-long ones included
  bool Partial = false;   // the readable part ended inside a line
  uint64_t MaxSeq = 0;    // highest seq of any frame read, skipped ones included
};

// One line (without its line end). Errors: "fx event envelope: ...", the
// ErrUnsupportedSchema identity as "unsupported fx event schema version: N",
// "fx event envelope: missing kind", "fx event "KIND": missing payload" and
// "fx event "KIND": ..." (payload of the wrong shape, a bad durable string:
// "fx durable string: ...", "fx durable string: unsupported encoding "X"").
Result<Event> DecodeEnvelope(std::string_view line);

// A durable string written back as JSON: valid UTF-8 as a JSON string, any
// other bytes as {"encoding":"base64","data":"<standard base64>"}.
std::string EncodeDurableString(std::string_view bytes);

// Frames of the five kinds from a byte source read in 64 KiB pieces.
class Decoder {
 public:
  // `read` fills up to `n` bytes and returns how many (0 at the end) or an
  // input error. `limit` 0 means no limit.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  Decoder(Source source, uint64_t limit);

  // The next frame; nullopt at the end of input; an input error.
  Result<std::optional<Event>> Next();
  const ReadStats& Stats() const { return stats_; }

 private:
  // The next finished line; nullopt at the end.
  Result<std::optional<std::string>> nextLine();

  Source source_;
  uint64_t limit_;
  uint64_t consumed_ = 0;
  bool eof_ = false;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  ReadStats stats_;
};

// The committed part of one session's log, decoded frame by frame as many
// times as a caller needs, so that no pass holds more than one frame. Every
// pass reads the bytes the first one read: fx only appends, so a later pass
// never meets a frame the first did not.
class LogReader {
 public:
  // Errors: the open error unchanged; a log that is not a regular file once
  // opened is refused.
  static Result<LogReader> Open(const SessionRef& ref);

  // Decodes the frames from the start of the log and calls `each` on each in
  // order. The first input error or error of `each` ends the pass and is
  // returned; `stats` gets the pass's counts either way.
  Status Each(const std::function<Status(Event&)>& each, ReadStats& stats);

 private:
  sys::Fd fd_;
  std::string path_;
  uint64_t limit_ = 0;  // 0: to the end, until a first pass fixed it
  bool fixed_ = false;
};

// Every frame of the committed part of a session's log in order, the counts
// and an error (an open error alone; an input error midway with the frames
// before it). A log that is not a regular file once opened is refused.
struct ReadResult {
  std::vector<Event> Frames;
  ReadStats Stats;
  Status Failure;
};
ReadResult Read(const SessionRef& ref);

}  // namespace wispen::fxsession
