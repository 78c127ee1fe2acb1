// The mapping of Devin CLI message rows to events: the admission gate against
// compaction replays and repeated requests, then user prompts, assistant
// replies (reasoning, text, tool calls, usage, model changes), tool results
// and compaction summaries, each event with a stable version-5 id. Mapping
// also keeps the per-session cursor state later rows need (the last model,
// calls waiting for their results, recent message-id digests) and journals
// every change of one row so a half-emitted row can be undone. Never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/devin/store/store.h"

namespace wispen::devinsession {

// Digests of message ids kept per session.
inline constexpr size_t kRecentMessageIDs = 4096;

// A tool call waiting for its result.
struct PendingCall {
  std::string id;
  std::string name;
  std::string model;
  std::string command;
  std::string path;
  std::string mcp_server;
  std::string mcp_tool;
};

// One session's position in the cursor file.
struct Cursor {
  // The highest row id whose events were all emitted or suppressed.
  int64_t last_row_id = 0;
  bool started = false;
  std::string last_model;
  std::vector<std::string> recent_message_ids;  // oldest first
  std::map<std::string, PendingCall> pending_calls;
};

struct MappedEvent {
  int64_t SourceRowID = 0;  // 0 for the session start
  int64_t TimestampMS = 0;  // 0 when unknown
  morvellanobserve::Event Event;
};

// What mapping one row changed in the cursor.
struct RowJournal {
  std::string lastModel;
  size_t recentLen = 0;
  std::vector<std::string> recentAdded;
  std::vector<std::string> recentEvicted;
  std::vector<std::string> pendingAdded;
  std::map<std::string, PendingCall> pendingRemoved;
};

// The mapping context of one session during one pass; changes `cursor` in
// place.
class Mapper {
 public:
  Mapper(const Session& session, Cursor& cursor);

  // The row's events after the admission gate. `prior` holds the message ids
  // of the page's prior nodes.
  std::vector<MappedEvent> mapRow(const MessageRow& row,
                                  const std::map<int64_t, std::string>& prior);
  // The one session.started event at `start_ms` (0: the current time).
  MappedEvent mapSessionStarted(int64_t start_ms);

  // Starts journalling a row; rollbackRow undoes what the row changed.
  void beginRow();
  void rollbackRow();
  void endRow() { journal_.reset(); }

  // Remembers a message id's digest (empty ids are ignored), sliding the
  // window at kRecentMessageIDs.
  void recordMessageID(const std::string& id);

 private:
  using Value = json::Value;
  void mapUser(const Value& chat, const MessageRow& row, const std::string& mid);
  void mapAssistant(const Value& chat, const MessageRow& row, const std::string& mid);
  void mapToolResult(const Value& chat, const MessageRow& row, const std::string& mid);
  void mapSystem(const Value& chat, const MessageRow& row, const std::string& mid);
  void mapUsage(const Value& chat, const MessageRow& row, const std::string& mid,
                int64_t ts, const std::string& model);
  morvellanobserve::Event base(int64_t ts, std::string action, std::string category,
                               std::string severity, std::string message,
                               const std::string& model) const;
  void append(int64_t row_id, int64_t ts, const std::string& mid, const std::string& suffix,
              morvellanobserve::Event e);
  std::string fallbackModel() const;
  void setPending(const PendingCall& call);
  std::optional<PendingCall> takePending(const std::string& id);

  const Session& session_;
  Cursor& cursor_;
  std::set<std::string> seen_;
  std::optional<RowJournal> journal_;
  std::vector<MappedEvent> events_;
};

// The event id: the version-5 UUID of `key` under the collector's namespace.
std::string devinEventID(std::string_view key);
// The chat message's message_id, or "legacy-" and a digest of its content.
std::string messageIDOf(const json::Value& chat);
// The first 16 hex digits of the SHA-256 of the id.
std::string messageIDDigest(std::string_view id);
// The row's time: the chat metadata's created_at (RFC 3339) in ms, else the
// row's CreatedAtMS.
int64_t rowTimestampMS(const json::Value* metadata, const MessageRow& row);
// The trimmed text as a JSON object; none for empty, "null", non-objects.
std::optional<json::Value> decodeObject(std::string_view text);
// The node ids listed under extensions."compact/prior_node_ids" of the row's
// node metadata.
std::vector<int64_t> priorNodeIDs(const MessageRow& row);
// A JSON number as an integer, fractions cut toward zero; none for other
// values and for numbers that are not finite or do not fit 64 bits.
std::optional<int64_t> numberToInt64(const json::Value& v);
std::string snakeCase(std::string_view text);
std::string languageForPath(std::string_view path);

}  // namespace wispen::devinsession
