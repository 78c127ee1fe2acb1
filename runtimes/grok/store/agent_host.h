// Reading one Grok Build 2.x agent-host session (listed by AgentHostStore in
// store.h): its agent transcript (Cursor's agent-transcript format, read by
// runtimes/cursor/store), its per-turn token usage, usage.json (the
// parent's for a subagent), and its turn store, session.sqlite, whose
// protocol-buffer blobs list the turns with their prompts. Read-only, through
// internal/sessionfs and internal/sessionsqlite.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/cursor/store/records.h"
#include "runtimes/grok/store/store.h"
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

// One turn of the turn store, session.sqlite, in the store's turn order.
struct listedTurn {
  std::string id;       // trimmed
  std::string prompt;   // the prompt text as stored, untrimmed
  bool ended = false;   // the turn has an end record
  std::string endedID;  // the id the end record names, trimmed
  int64_t endedMS = 0;  // the end record's time in Unix ms; 0 when absent
};

struct AgentHostData {
  AgentHostRef Ref;
  std::vector<cursorsession::Record> Records;  // the transcript, in file order
  std::optional<AgentHostUsage> Usage;
  // usage.json exists but could not be read or parsed.
  bool UsageUnreadable = false;
  std::vector<listedTurn> StoreTurns;
  TurnStoreStatus StoreStatus = TurnStoreStatus::kAbsent;
};

// Reads the session: its transcript when one was found (vanished: no
// records; unreadable otherwise: "read PATH: ..."), usage.json in
// ref.usageDir() (missing: no usage; unreadable or not JSON:
// UsageUnreadable), and the turn store of ref.SessionDir (readTurnStore).
Result<AgentHostData> readAgentHost(const AgentHostRef& ref);

// The turns of session.sqlite in `session_dir`, opened read-only (waiting up
// to a second for a writer's lock) and read in one read transaction: the
// manifest's root blob (else meta.json's latestRootBlobIdHex) lists the turn
// blobs, each naming its prompt blob. No database, no ItemTable and
// cursorDiskKV, a root that is not 64 lowercase hex digits or a blob that
// does not follow the layout: absent. A database that is locked, cannot be
// opened or changed while it was copied, or misses a referenced blob:
// failed. The turns are returned only with the status read.
std::pair<std::vector<listedTurn>, TurnStoreStatus> readTurnStore(const std::string& session_dir);

namespace detail {
// Protocol-buffer field readers over one message. eachField hands every
// length-delimited field to `visit` (other wire types are skipped) and says
// whether the whole message was well formed.
bool eachField(std::string_view bytes,
               const std::function<void(int32_t number, std::string_view value)>& visit);
// The first length-delimited field `number`; nullopt when there is none or
// the message is malformed anywhere.
std::optional<std::string_view> firstBytesField(std::string_view bytes, int32_t number);
// The first varint field `number` as a signed number; 0 when there is none
// before the end or the first fault.
int64_t firstVarintField(std::string_view bytes, int32_t number);
}  // namespace detail

}  // namespace wispen::groksession
