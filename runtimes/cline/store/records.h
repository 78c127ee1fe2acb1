// Normalisation of Cline's loosely shaped message entries into one flat,
// ordered list of typed records (user text, agent text, reasoning, tool calls
// and tool results), plus the tolerant value readers the store uses for its
// own fields. Pure functions: the same entries always give the same records
// with the same orders, which the collection pass relies on to tell new
// records from old ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/value.h"

namespace wispen::clinesession {

// One trace of the store: a task history, a session messages file or a kanban
// card. Identified within a listing by Kind + ":" + ID.
struct TraceRef {
  std::string ID;
  std::string Kind;  // "history", "messages" or "kanban"
  std::string SourcePath;
  std::string Title;
  std::string Preview;
  std::string Directory;
  int64_t UpdatedAtUnixMS = 0;
  int64_t SizeBytes = 0;
  std::string RelatedTo;
  std::string RelationshipType;

  // Kind + ":" + ID: the key of the trace's cursor.
  std::string Key() const { return Kind + ":" + ID; }
};
constexpr auto JsonFields(json::Tag<TraceRef>) {
  return json::List{
      json::Field{"id", &TraceRef::ID},
      json::Field{"kind", &TraceRef::Kind},
      json::Field{"source_path", &TraceRef::SourcePath},
      json::Field{"title", &TraceRef::Title, json::kOmitEmpty},
      json::Field{"preview", &TraceRef::Preview, json::kOmitEmpty},
      json::Field{"directory", &TraceRef::Directory, json::kOmitEmpty},
      json::Field{"updated_at_ms", &TraceRef::UpdatedAtUnixMS, json::kOmitEmpty},
      json::Field{"size_bytes", &TraceRef::SizeBytes, json::kOmitEmpty},
      json::Field{"related_to", &TraceRef::RelatedTo, json::kOmitEmpty},
      json::Field{"relationship_type", &TraceRef::RelationshipType, json::kOmitEmpty}};
}

// One raw history entry. The pointers point into *Raw, which the entry and
// every record made from it share.
struct Entry {
  int64_t Order = 0;  // 1-based position in the history array
  std::string Role;
  const json::Value* Content = nullptr;  // absent: null
  std::string Text;
  std::string Message;
  std::string ID;
  std::string Model;
  std::string ModelID;
  const json::Value* ModelInfo = nullptr;  // an object or null
  const json::Value* Metrics = nullptr;    // an object or null
  const json::Value* Usage = nullptr;      // an object or null
  const json::Value* Timestamp = nullptr;  // present and not null, or null
  // A user entry the runtime injected into a run (metadata.userRunSpan).
  bool RunSpanMarked = false;
  std::shared_ptr<const json::Value> Raw;  // the whole entry object
};

// Builds the entry of one history-array object at `order`.
Entry ParseEntry(std::shared_ptr<const json::Value> object, int64_t order);

struct TokenUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
  double CostUSD = 0;
  // Input already holds CacheRead (the runtime's own count); the uncached
  // input is then Input - CacheRead.
  bool InputIncludesCacheReads = false;
};

// One normalised record.
struct Record {
  int64_t Order = 0;
  std::string Type;  // "user_message", "agent_text", "agent_reasoning", "tool_call", "tool_result"
  int64_t TimestampMS = 0;
  std::string Content;
  std::string ModelID;
  std::string ToolName;
  std::string CallID;
  json::Value Args = json::Value::Object();
  std::optional<json::Value> Output;
  std::string OutputText;
  std::string Status;  // "success" or "error" (tool results only)
  std::optional<TokenUsage> Tokens;
  std::shared_ptr<const json::Value> Raw;
};

// The records of one trace's entries, numbered from 1 in order. Only
// `UpdatedAtUnixMS` of the ref is read (the fallback timestamp). Never fails.
std::vector<Record> RecordsFromEntries(const std::vector<Entry>& entries, const TraceRef& ref);

// A JSON string trimmed of surrounding white space; anything else (numbers
// included) gives empty text. Null gives empty text.
std::string stringValue(const json::Value* v);
// A number truncated toward zero, or a trimmed base-10 integer text (beyond
// range: the nearest limit; anything else: 0).
int64_t intValue(const json::Value* v);
// A number, or a trimmed floating-point text (unreadable: 0; beyond range:
// infinity of its sign).
double floatValue(const json::Value* v);
// The first candidate not blank after trimming, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);
// Milliseconds since the epoch: numbers below 10^12 are seconds, larger ones
// milliseconds, numeric texts likewise, other texts RFC 3339; null, zero,
// negative numbers and anything unreadable give `fallback`.
int64_t parseTimestampMS(const json::Value* v, int64_t fallback);
// Readable text of nested content: strings trimmed, lists joined with blank
// lines, objects by their text-like members (images give nothing).
std::string extractText(const json::Value* v);
// The text the user (or the agent) actually wrote; the runtime's own
// boiler-plate gives empty text.
std::string extractVisibleText(std::string_view role, std::string_view text);
// The trimmed inner text of the first element tagged `tag` (any case), or
// empty.
std::string extractTaggedText(std::string_view text, std::string_view tag);

namespace detail {
std::optional<TokenUsage> tokenUsage(const json::Value* v);
std::string extractToolResultOutput(const json::Value* v);
json::Value parseToolArgs(const json::Value* v);
std::string normalizeToolKey(std::string_view name);
std::string Lower(std::string_view s);
std::string Trim(std::string_view s);
}  // namespace detail

}  // namespace wispen::clinesession
