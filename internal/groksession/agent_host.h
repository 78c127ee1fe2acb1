// Reading one Grok Build 2.x agent-host session (listed by AgentHostStore in
// store.h): its agent transcript (Cursor's agent-transcript format, read by
// internal/cursorsession) and its per-turn token usage, usage.json (the
// parent's for a subagent). Read-only, through internal/sessionfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cursorsession/records.h"
#include "internal/groksession/store.h"
#include "lib/errors/errors.h"

namespace wispen::groksession {

// One turn of usage.json.
struct AgentHostTurnUsage {
  int64_t TurnNumber = 0;
  std::string EndedAt;
  std::string TurnID;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedReadTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ModelCalls = 0;
  std::string PrimaryModelID;

  // The trimmed turn id, else "turn:" and the turn number.
  std::string key() const;
  // The session the turn belongs to: the text after "usage:" up to the next
  // ":" of the trimmed turn id when that is not empty, else `fallback`.
  std::string owner(std::string_view fallback) const;
};

struct AgentHostUsage {
  std::string SessionID;
  std::string UpdatedAt;
  std::vector<AgentHostTurnUsage> Turns;
};

// What one session's turn store gave: nothing usable, its turns, or a
// failure that holds the session back.
enum class TurnStoreStatus { kAbsent, kRead, kFailed };

struct AgentHostData {
  AgentHostRef Ref;
  std::vector<cursorsession::Record> Records;  // the transcript, in file order
  std::optional<AgentHostUsage> Usage;
  // usage.json exists but could not be read or parsed.
  bool UsageUnreadable = false;
  TurnStoreStatus StoreStatus = TurnStoreStatus::kAbsent;
};

// Reads the session: its transcript when one was found (vanished: no
// records; unreadable otherwise: "read PATH: ..."), usage.json in
// ref.usageDir() (missing: no usage; unreadable or not JSON:
// UsageUnreadable). The turn store is not read: its status stays absent, so
// prompts pair with the usage turns by time.
Result<AgentHostData> readAgentHost(const AgentHostRef& ref);

}  // namespace wispen::groksession
