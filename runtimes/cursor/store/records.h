// The documents Cursor keeps in its global storage database (composers,
// bubbles and their parts, decoded leniently) and the record rules that turn
// a composer's bubbles or an agent transcript into one flat, ordered list of
// records: prompts, reasoning, replies, tool calls and results, errors and the
// compaction marker. Pure functions apart from single-row lookups through a
// QueryRower; nothing here reports an error for input that does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::cursorsession {

// One normalised item of a trace.
struct Record {
  // 1 for the first record of a trace, then consecutive; 0 for the
  // compaction record.
  int64_t Order = 0;
  std::string NativeID;
  // "user_message", "agent_thinking", "agent_text", "tool_call",
  // "tool_result", "error" or "system_event".
  std::string Type;
  std::string Subtype;  // "compaction" on the compaction record only
  int64_t TimestampMS = 0;
  int64_t DurationMS = 0;
  int64_t ContextUsedTokens = 0;
  int64_t ContextLimitTokens = 0;
  std::string Content;
  std::string Model;
  std::string CallID;
  std::string ToolName;
  std::optional<json::Value> Args;  // an object when present
  std::string Output;
  std::string Status;
  std::optional<json::Value> Data;  // an object when present
};

// Runs single-row lookups "SELECT value FROM cursorDiskKV WHERE key = ?".
class QueryRower {
 public:
  virtual ~QueryRower() = default;
  // The value of the row stored under `key` as bytes; nullopt when there is
  // no such row; an error when the query fails.
  virtual Result<std::optional<std::string>> QueryValue(std::string_view key) = 0;
};

struct ConversationHeader {
  std::string bubbleId;
  int64_t type = 0;
};

struct ConversationSummary {
  std::string truncationLastBubbleIdInclusive;
  std::string previousConversationSummaryBubbleId;
  std::string clientShouldStartSendingFromInclusiveBubbleId;
  std::string summary;
  std::optional<bool> includesToolResults;
};

struct LatestConversationState {
  std::string lastBubbleId;
  std::optional<ConversationSummary> summary;
};

// The five context-size members a composer or bubble may carry.
struct ContextNumbers {
  int64_t context_tokens = 0;
  int64_t contextTokens = 0;
  int64_t context_window_size = 0;
  int64_t contextWindowSize = 0;
  int64_t contextTokenBudget = 0;
};

// The value under "composerData:" + composer id.
struct ComposerData : ContextNumbers {
  std::string name;
  std::string text;
  std::string richText;
  int64_t createdAt = 0;      // Unix ms
  int64_t lastUpdatedAt = 0;  // Unix ms
  std::vector<ConversationHeader> fullConversationHeadersOnly;
  std::optional<json::Value> headerLog;            // kept undecoded
  std::optional<json::Value> workspaceIdentifier;  // kept undecoded
  std::optional<std::string> modelName;            // modelConfig.modelName
  std::optional<json::Value> context;              // an object when present
  std::optional<LatestConversationState> latestConversationSummary;

  struct HeaderLog {
    int64_t chunkCount = 0;
    int64_t count = 0;
    bool decoded = false;
  };
  // "headerLog" as {chunkCount, count}; decoded false when absent or not an
  // object of that shape.
  HeaderLog headerLogInfo() const;
  // The trimmed workspaceIdentifier.uri.fsPath; empty when absent or not of
  // that shape.
  std::string workspacePath() const;
};

struct ToolFormerData {
  std::string name;
  std::string params;
  std::string result;
  std::string status;
  std::optional<json::Value> additionalData;  // an object when present
};

// The value under "bubbleId:" + composer id + ":" + bubble id.
struct BubbleData : ContextNumbers {
  int64_t type = 0;  // 1 user, 2 assistant
  std::string text;
  int64_t createdAt = 0;
  int64_t turnDurationMs = 0;
  std::vector<std::string> workspaceUris;
  std::optional<json::Value> context;
  std::optional<std::string> thinkingText;  // thinking.text, when "thinking" is present
  int64_t thinkingDurationMs = 0;
  std::vector<std::string> allThinkingBlocks;  // each block's "thinking"
  std::optional<ToolFormerData> toolFormerData;
  std::optional<std::string> errorTitle;  // errorDetails.title
  std::optional<std::string> errorMessage;
};

// Decodes a stored composer or bubble. Unknown keys are ignored and members
// of another JSON type than expected read as empty, except the time members:
// a boolean, object or array there fails the whole document, as malformed
// JSON does.
Result<ComposerData> DecodeComposer(std::string_view bytes);
Result<BubbleData> DecodeBubble(std::string_view bytes);

// The lenient time: null and "" leave `current`; a number is milliseconds
// (truncated); text is RFC 3339 (up to nine fraction digits) or
// "2006-01-02 15:04:05.999 -0700 MST"; other text leaves `current`. A
// boolean, object or array is an error.
Result<int64_t> jsonTimeOrNumber(const json::Value& v, int64_t current);

// The records of one bubble, appended to `out` with orders from
// `next_order` (advanced). `model` is the composer's model name. `db` serves
// the content lookups of edit_file_v2 calls (may be null).
void AppendBubbleRecords(QueryRower* db, const std::string& bubble_id, const BubbleData& bubble,
                         const std::string& model, int64_t& next_order, std::vector<Record>& out);
// The compaction record of a composer (order 0, time `updated_at_ms`), or
// nullopt when it has no usable summary.
std::optional<Record> CompactionRecord(const ComposerData& composer, int64_t updated_at_ms);

// A transcript file's entries: one JSON value (an array, or an object with
// messages/events/entries, or the object itself) or JSON Lines (lines over
// 16,777,215 bytes, blank lines, non-JSON lines and non-objects skipped).
std::vector<json::Value> parseTranscriptRecords(std::string_view bytes);
// The records of a transcript's entries; `fallback_ms` is the time of entries
// that carry none.
std::vector<Record> TranscriptRecords(const std::vector<json::Value>& entries, int64_t fallback_ms);

// Value rules shared with the previews and workspace search.
std::string pickString(const json::Value* object, std::initializer_list<std::string_view> keys);
std::string pickNestedString(const json::Value* object, std::string_view key,
                             std::string_view inner);
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);
std::string stringify(const json::Value* v);
std::string normalizeRole(std::string_view role);
int64_t int64From(const json::Value* v);
int64_t millisFrom(const json::Value* v);
int64_t parseTranscriptTimestamp(const json::Value& entry, int64_t fallback);
// Blank: none; a JSON object: itself (null: none); anything else {raw: text}.
std::optional<json::Value> decodeArgs(std::string_view text);
std::optional<json::Value> objectArgs(const json::Value* v);
std::string messageText(const json::Value& msg);
std::vector<std::string> reasoningTexts(const json::Value& msg);
// Every <user_query> element replaced by its inner text without the white
// space next to the tags (shortest match, across lines); then trimmed.
std::string stripUserQueryTags(std::string_view text);
// (used, limit) tokens of the context window found in `values`.
std::pair<int64_t, int64_t> contextFromAny(const std::vector<const json::Value*>& values);
std::pair<int64_t, int64_t> contextFromValue(const json::Value* v, int depth);
// The searchable part of a decoded composer or bubble (its context numbers
// and its context object), as the context search sees it.
json::Value contextProbe(const ContextNumbers& numbers, const std::optional<json::Value>& context);

// White space trimmed from both ends (Unicode white space).
std::string TrimUnicode(std::string_view s);
// At most `n` bytes of `s`, cut back to the last whole UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t n);

namespace detail {
std::string formatToolFormerResult(const ToolFormerData* tool);
bool isCursorGrepTool(std::string_view name);
std::string cursorGrepSummary(const json::Value& data);
std::optional<json::Value> compactionSummary(const ComposerData& composer);
json::Value enrichEditFileV2Args(QueryRower* db, std::optional<json::Value> args,
                                 std::string_view result);
std::string readComposerContent(QueryRower* db, std::string_view id);
std::vector<json::Value> coerceTranscriptCandidates(const json::Value& v, bool* ok);
json::Value toolResultFromText(std::string_view text);
}  // namespace detail

}  // namespace wispen::cursorsession
