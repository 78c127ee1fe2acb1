// The OpenClaw Gateway collector: the committed JSON Lines session files
// under each agent profile's sessions folder, decoded into ordered records
// (tool calls matched to their results within a message), listed with their
// index, mapped to events and collected past one cursor per trace. Reads
// OpenClaw's files only through internal/sessionfs and never writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::openclawsession {

// A line holds at most this many bytes, its line feed included; a longer
// one is read past and dropped.
inline constexpr int64_t kMaxLineBytes = 4194304;
inline constexpr size_t kReadBufferBytes = 65536;

struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
  int64_t ReasoningTokens = 0;
};

// One decoded line of a session file. Numbers of the untyped values read as
// doubles (so 2.0 is written back as 2).
struct Entry {
  std::string Type, ID, CWD, ModelID, Model, CustomType;
  const json::Value* Timestamp = nullptr;  // into Raw
  const json::Value* Content = nullptr;    // into Raw
  const json::Value* Message = nullptr;    // into Raw; an object when set
  const json::Value* Error = nullptr;      // into Raw
  json::Value Raw;                         // the whole line (an object)

  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = default;
};

struct Record {
  int64_t Order = 0;  // 1-based among the file's records
  std::string NativeID;
  int64_t TimestampMS = 0;
  // session_started, context_injection, error, user_message, assistant_text,
  // agent_reasoning, tool_call, tool_result or token_usage.
  std::string Type;
  std::string Role;
  std::string Content;
  std::string ModelID;
  std::string ToolName;
  std::string CallID;
  std::optional<json::Value> Args;    // an object
  std::optional<json::Value> Output;  // absent when the block had none
  std::string Status;
  std::optional<Usage> Tokens;
  std::map<std::string, json::Value> Raw;  // "entry", or "message" and "block"
};

// Reads the entries of a session file through the confined file access,
// handing each to `entry` in file order (false stops). Blank lines, lines
// that are not a JSON object or whose typed members do not fit, and lines
// over kMaxLineBytes are skipped. Open and read errors come back.
Status ReadEntries(const std::string& path, const std::function<bool(Entry&&)>& entry);

// The entries of one line's text, or nullopt when it does not decode.
std::optional<Entry> DecodeEntry(std::string_view line);

// Turns decoded entries into records with order numbers from 1, one entry at
// a time; `fallback_ms` is the time of entries and messages without one.
class RecordBuilder {
 public:
  explicit RecordBuilder(int64_t fallback_ms) : fallback_ms_(fallback_ms) {}
  // The records of the next entry (their orders continue the file's count).
  void Add(const Entry& entry, std::vector<Record>& out);

  // The tool calls seen so far (id to name and arguments), for the results
  // OpenClaw writes as messages of their own (role toolResult); at most
  // kMaxCalls are kept.
  using Calls = std::map<std::string, std::pair<std::string, std::optional<json::Value>>>;
  static constexpr size_t kMaxCalls = 4096;

 private:
  Calls calls_;
  int64_t fallback_ms_;
  int64_t entries_ = 0;
  int64_t order_ = 0;
};

// The text of an untyped value: "" when absent, a string trimmed, anything
// else as compact JSON.
std::string TextFromAny(const json::Value* v);
// The first text block's text of a content, else TextFromAny of it.
std::string ExtractText(const json::Value* content);
// The first non-blank of the working-directory keys of an object (or of a
// string holding a JSON object); "" otherwise.
std::string DirectoryFromAny(const json::Value* v);
// Milliseconds: absent gives `fallback`; a number below 10^12 (above 0) is
// seconds; other numbers are milliseconds; an RFC 3339 text its instant;
// anything else `fallback`.
int64_t ParseTimestamp(const json::Value* v, int64_t fallback);
// A leading "[[reply_to_current]]" removed, trimmed.
std::string CleanAssistantText(std::string_view text);
// First of the texts whose trim is not empty, untrimmed; "" when none.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts);

namespace detail {
// Numbers rewritten as doubles, in place (a decoder into untyped values
// keeps no integer digits).
void NumbersAsDoubles(json::Value& v);
// The member `key`, matched exactly first, then ignoring ASCII case.
const json::Value* Member(const json::Value& obj, std::string_view key);
bool IsToolCallBlock(std::string_view kind);
bool IsToolResultBlock(std::string_view kind);
// Absent: none; an object as is; a string holding an object that object,
// another string {"raw": it}; any other value {"raw": it}.
std::optional<json::Value> ParseArgs(const json::Value* v);
}  // namespace detail

}  // namespace wispen::openclawsession
