// The record rules of the OpenCode and Kilo Code collector: the lenient
// readers of the runtimes' decoded JSON, the decoding of message and part
// rows, and the turning of a session's messages, parts and session_message
// rows into one ordered list of records. Pure apart from the one query of
// the session_message table; nothing here reports an error for input that
// does not fit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::opencodesession {

// The token counts of one model turn.
struct TokenUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Total = 0;
  double CostUSD = 0;
};

// One normalised entry of a session.
struct Record {
  // From 1, rising by one per record in list order.
  int64_t Order = 0;
  // The source entry's id, stable across re-reads.
  std::string NativeID;
  int64_t TimestampMS = 0;
  // "user_message", "assistant_text", "agent_reasoning", "tool_call",
  // "tool_result", "token_usage", "error" or "compaction".
  std::string Type;
  std::string Role;
  std::string Content;
  std::string ModelID;
  std::string ToolName;
  std::string CallID;
  std::optional<json::Value> Args;  // an object when present
  std::optional<json::Value> Output;
  std::string Status;
  std::optional<TokenUsage> Tokens;
  std::optional<json::Value> Raw;  // an object when present
  // token_usage: the id of the assistant message the counts belong to.
  std::string MessageID;
};

// One message row, decoded.
struct opencodeMessage {
  std::string ID;
  std::string SessionID;
  std::string Role;
  std::string ModelID;
  bool Summary = false;
  std::string ParentID;
  std::optional<json::Value> Error;  // an object when present
  struct Times {
    int64_t Created = 0;
    int64_t Completed = 0;
  } Time;
  TokenUsage Tokens;
  double Cost = 0;
  json::Value Raw = json::Value::Object();
};

// One part row, decoded.
struct opencodePart {
  std::string ID;
  std::string SessionID;
  std::string MessageID;
  std::string Type;
  std::string Text;
  std::string Tool;
  std::string CallID;
  std::optional<json::Value> State;  // an object when present
  int64_t TimeCreated = 0;
  json::Value Raw = json::Value::Object();
};

// Parts filed by message id, each list in reading order.
using PartsByMessage = std::map<std::string, std::vector<opencodePart>>;

// White space (Unicode) trimmed from both ends.
std::string trimText(std::string_view s);

// A time put into milliseconds: 1 .. 999,999,999,999 is seconds and is
// multiplied by 1000; 0, negative values and 10^12 and more stay.
int64_t toMillis(int64_t v);

// The value readers; a null pointer is an absent value, and a JSON null
// reads as absent. Strings are read trimmed.
// A string's trimmed text; empty for every other kind.
std::string stringFromAny(const json::Value* v);
// A number truncated toward zero (clamped to the 64-bit range); a string's
// trimmed text as a base-10 integer (0 when it does not parse, the nearest
// bound beyond the range); 0 otherwise.
int64_t intFromAny(const json::Value* v);
// A number; a string's trimmed text as a decimal number (0 when it does not
// parse); 0 otherwise.
double floatFromAny(const json::Value* v);
// A whole number within the signed 32-bit range, as a number or as text;
// nullopt for anything else.
std::optional<int32_t> exitCodeFromAny(const json::Value* v);
// input, output, reasoning, total, cache.read and cache.write of an object;
// all zero for anything else (the cost is always 0 here).
TokenUsage tokenUsageFromAny(const json::Value* v);
// The model name of a message or row object, possibly empty.
std::string opencodeModel(const json::Value& obj);

// Row decoding: a text that is empty, malformed or not an object decodes
// as an empty object.
opencodeMessage parseMessageJSON(std::string_view text);
opencodeMessage messageFromMap(const json::Value& obj);
opencodePart parsePartJSON(std::string_view text);
opencodePart partFromMap(const json::Value& obj);

// The creation time of a part: TimeCreated when positive, else the start or
// created time of its JSON "time" object in ms, else 0.
int64_t partTimestamp(const opencodePart& part);

// The records of a session's messages (in session order) and their parts,
// numbered from 1.
std::vector<Record> recordsFromMessages(const std::vector<opencodeMessage>& messages,
                                        const PartsByMessage& parts);

// The records of the session_message rows of `session_id` created after
// `latest_ms`, numbered on from `first_order`. The bound is compared in
// milliseconds: a time_created stored in seconds is put into milliseconds
// first, so that rows in seconds are not all left out. A failing query:
// "read WORD session messages: ...".
Result<std::vector<Record>> readSessionMessages(sqlite::Database& db, const std::string& session_id,
                                                std::string_view word, int64_t latest_ms,
                                                int64_t first_order);

// The records of one session_message row (Order 0; the caller numbers them).
std::vector<Record> sessionMessageRecords(const std::string& id, std::string_view type,
                                          int64_t time_ms, const json::Value& data);

}  // namespace wispen::opencodesession
