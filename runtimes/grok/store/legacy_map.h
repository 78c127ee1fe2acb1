// Mapping of one pre-2.0 Grok Build session (as readSession reads it) to the
// ordered events the collector writes. The conversation is taken from
// exactly one of its two streams, the chat history or the update stream, and
// merged with the lifecycle rows of events.jsonl in one order; chat and
// update events get stable version-5 ids, a completed turn's token usage
// comes once, and a turn still open is held back. Pure apart from the event
// clock: the same session and options always give the same ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/grok/store/legacy_store.h"

namespace wispen::groksession {

using TimePoint = std::chrono::system_clock::time_point;

// The stream a session's conversation is mapped from: "chat_history",
// "updates", or empty while undecided.
using Conversation = std::string;
inline constexpr std::string_view kChatHistory = "chat_history";
inline constexpr std::string_view kUpdates = "updates";

// Which stream a mapped event came from: "session" (the session start),
// "chat", "lifecycle" or "updates".
using SourceKind = std::string;

// How one session is mapped. Events whose source line is at or below a
// minimum line are not produced (every record is still walked, so ids and
// known tool calls are the same on every mapping).
struct MappedEvent;

struct MapOptions {
  int64_t MinChatLine = 0;
  int64_t MinLifecycleLine = 0;
  int64_t MinUpdatesLine = 0;
  bool SkipStarted = false;
  // Times a stream was found rewritten; above 0 folded into its ids.
  int64_t ChatRewrites = 0;
  int64_t UpdatesRewrites = 0;
  groksession::Conversation Conversation;  // empty: decided now
  // The present for the settled test; the zero time point never settles.
  TimePoint Now{};
  bool Settled = false;  // settled whatever the age
  // Turns whose token usage was already written: by key, or at or before
  // ReportedUntil (zero: none).
  std::set<std::string> ReportedTurns;
  TimePoint ReportedUntil{};
  // When set, each event is handed here as soon as the record that makes it
  // is mapped, in the order `out` would hold it, and `out` stays empty: a
  // session's events are then never all held at once.
  std::function<void(MappedEvent&)> Each;

  // The stream to map: Conversation when set; "updates" when updates.jsonl
  // has lines; "chat_history" when the session is settled or holds an
  // assistant message; otherwise undecided.
  groksession::Conversation conversationOf(const SessionData& data) const;
};

struct MappedEvent {
  morvellanobserve::Event Event;
  groksession::SourceKind SourceKind;
  // 1-based line in its file (the last line of an update item); 0 for the
  // session start.
  int64_t SourceLine = 0;
  // Set on the update stream's token.usage events: the turn's key and time.
  std::string TurnKey;
  TimePoint TurnAt{};
};

struct MapResult {
  groksession::Conversation conversation;  // the stream mapped ("" undecided)
  bool useUpdates = false;
  bool deferred = false;  // the stream is undecided
  // Something was held back for a later mapping (undecided stream, an open
  // turn, a message run still being written); the session is not read yet.
  bool held = false;
  // The line of the last lifecycle row the ordering took or left out by
  // rule, before any limit line; 0 when none.
  int64_t lifecycleDecided = 0;
  std::vector<MappedEvent> out;
};

// The session's events in order: the session start first (whatever the
// stream), then chat messages or update items and lifecycle rows merged by
// time and line. Never fails; unusable records are passed over.
MapResult mapSession(const SessionData& data, const MapOptions& options);

// The options with the session's other stream when both chat_history.jsonl
// and updates.jsonl have lines, and true; otherwise the options unchanged and
// false.
std::pair<MapOptions, bool> AlternateMapOptions(const SessionData& data, const MapOptions& options);

// Settled is set, or Now is set and at least 24 hours after the session's
// modification time.
bool sessionSettled(const SessionData& data, const MapOptions& options);

// The version-5 UUID of `key` under 6b2e910c-4fd3-4758-a21b-7e9305c83d61.
std::string grokEventID(std::string_view key);

namespace detail {
// "allowed", "denied", "unknown" for a blank decision, else the decision
// trimmed and lower-cased.
std::string normalizeDecision(std::string_view decision);
// The text of a chat message's content: a JSON text, or the non-empty
// "text" values of a list of typed parts joined by line feeds.
std::string contentText(const json::Value& raw);
// The text of an update's content: a JSON text; a list's element texts
// joined by line feeds; an object's "text", else its "content".
std::string acpText(const json::Value& raw);
}  // namespace detail

}  // namespace wispen::groksession
