// The mapping state of one pre-2.0 session, shared by the chat-history and
// lifecycle side (legacy_map.cc) and the update-stream side
// (legacy_updates.cc). Private to the package and its tests.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/grok/store/legacy_map.h"

namespace wispen::groksession::detail {

// One unit of the update stream: a run of message chunks or one record.
struct updateItem {
  std::string kind;
  int64_t first = 0;
  int64_t last = 0;
  TimePoint at{};
  // The records it is made of, as positions in the stream's heads: a chunk
  // run's records (their texts joined make the item's text), or the one
  // record of another kind.
  size_t from = 0, to = 0;
  std::string bodyPromptID;  // other kinds: the record's own prompt_id
  std::string promptID;
  std::string model;
};

// The update items and whether a run still being written was held back.
struct UpdateItems {
  std::vector<updateItem> items;
  bool held = false;
};
UpdateItems buildUpdateItems(const std::vector<UpdateHead>& updates, bool settled);

// Lifecycle rows reconciled with the update stream: rows the stream already
// reports, the first row that must wait (0 none) with its time, and whether
// anything waits.
struct LifecycleRows {
  std::set<int64_t> skip;
  int64_t limit = 0;
  TimePoint cutoff{};
  bool held = false;
};
LifecycleRows lifecycleRows(bool settled, const SessionData& data,
                            const std::vector<UpdateHead>& updates);

// The record's time: timestamp_us, else _meta.agentTimestampMs, else
// timestamp (seconds); the zero time point when none is above 0.
TimePoint updateTime(const UpdateHead& u);
// An RFC 3339 time with a zone; the zero time point for anything else.
TimePoint parseTime(std::string_view text);
// The time in UTC as RFC 3339 with the nanoseconds' trailing zeros left out;
// empty for the zero time point.
std::string formatNano(TimePoint t);
// The first text that is not blank, untrimmed; empty when none.
std::string firstNonBlank(std::initializer_list<std::string_view> texts);
std::string lower(std::string_view s);
// A turn's key: the body's prompt_id or the item's prompt id, else "at:" and
// the time in Unix microseconds, else empty.
std::string turnKey(const updateItem& item);

class Mapper {
 public:
  Mapper(const SessionData& data, const MapOptions& options);
  MapResult Run();

  // Used by the update stream.
  morvellanobserve::Event base(std::string_view record_time, std::string action,
                               std::string category, std::string severity, std::string message);
  void append(std::string_view kind, int64_t line, morvellanobserve::Event event);
  morvellanobserve::Event toolCallEvent(std::string_view record_time, const ToolCall& call);
  morvellanobserve::Event toolResultEvent(std::string_view record_time, std::string_view call_id,
                                          const std::string& output, const ToolCall& call);

 private:
  struct orderedItem {
    TimePoint ts{};
    int64_t seq = 0;
    int64_t chat = -1;  // the chat record's position

    const LifecycleEvent* row = nullptr;
    const updateItem* update = nullptr;
  };

  void emitLifecycleStart();
  std::vector<orderedItem> orderedItems(std::vector<updateItem>* updates);
  void consumeChat(const ChatMessage& m);
  // The number of chat records, and the one at position k (a lean read's
  // decoded from its bytes into `scratch`).
  size_t chatCount() const;
  const ChatMessage& chatRecord(size_t k, ChatMessage& scratch) const;
  void consumeLifecycle(const LifecycleEvent& row);
  void consumeUpdate(const updateItem& item);
  void consumeChunkRun(const std::string& time, const updateItem& item);
  void consumeToolUpdate(const std::string& time, const updateItem& item, const UpdateBody& b);
  void appendUpdate(morvellanobserve::Event event, const updateItem& item);
  std::optional<morvellanobserve::Event> turnTokenUsage(const std::string& time,
                                                        const updateItem& item,
                                                        const UpdateBody& b);
  // The update stream's heads: the lean read's, else made from the records.
  const std::vector<UpdateHead>& updateHeads();
  // The record at position k of the heads; a lean read's is decoded from its
  // bytes into `scratch`.
  const Update& updateRecord(size_t k, Update& scratch) const;
  // A chunk run's texts joined.
  std::string runText(const updateItem& item) const;
  bool turnReported(const std::string& key, TimePoint at) const;
  std::string chatEventID(int64_t line, const morvellanobserve::Event& event);
  std::string updatesEventID(int64_t line, const morvellanobserve::Event& event);
  std::string rewriteSuffix(int64_t rewrites) const;
  std::string itemModel(const updateItem& item) const;
  std::string toolMetaName(const UpdateBody& body) const;

  const SessionData& data_;
  const MapOptions& opts_;
  MapResult result_;
  std::map<std::string, ToolCall> toolByID_;
  std::vector<UpdateHead> ownHeads_;
  int64_t chatLine_ = 0, chatOrdinal_ = 0;
  int64_t updatesLine_ = 0, updatesOrdinal_ = 0;
};

inline json::Value AssistantMessages(json::Value content) {
  json::Value msg = json::Value::Object();
  msg.Set("role", json::Value::String("assistant"));
  msg.Set("content", std::move(content));
  return json::Value::Array({std::move(msg)});
}

}  // namespace wispen::groksession::detail
