// Mapping of one Grok Build 2.x agent-host session: its start, from
// meta.json; its transcript through the Cursor transcript mapping under
// Grok Build's names, each prompt paired with a Grok Build turn (whose id
// becomes prompt.id of the turn's events) and the part of a turn still
// running held back; and one token.usage event per turn of usage.json, each
// under the session that owns the turn, with stable version-5 ids.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/grok/store/agent_host.h"
#include "runtimes/grok/store/legacy_map.h"

namespace wispen::groksession {

struct AgentHostMapOptions {
  int64_t MinOrder = 0;
  bool SkipStarted = false;
  std::set<std::string> ReportedTurns;  // usage-turn keys already written
  int64_t Rewrites = 0;
  TimePoint Now{};
};

struct AgentHostMapped {
  // Source kinds "session" (line 0) and "usage" (line: the turn's 1-based
  // position in usage.json, TurnKey its key).
  std::vector<MappedEvent> events;
  // Order of the first transcript record held back; 0 when none.
  int64_t holdOrder = 0;
};

// The session start (unless SkipStarted), the transcript's events past
// MinOrder, then a token.usage event for every turn a root session's
// usage.json lists (a subagent's are reported by its root) that is not
// reported and has a token count.
AgentHostMapped MapAgentHost(const AgentHostMapOptions& options, const AgentHostData& data);

namespace detail {
// The turn paired with one transcript prompt.
struct promptTurn {
  std::string id;  // empty when unpaired
  int64_t endedMS = 0;
  std::string model;
  bool wait = false;  // the prompt's turn is still to come
};
// The prompt without its leading <timestamp>...</timestamp> tag (trimmed)
// and the tag's time in Unix ms (0 without a tag or when it does not read).
std::pair<std::string, int64_t> splitTimestampTag(std::string_view text);
// "Tuesday, Mar 3, 2026, 2:05 PM (UTC+5:30)" in Unix ms; 0 otherwise.
int64_t parsePromptTimestamp(std::string_view tag);
// Most prompts × store turns the text alignment works on; a larger session
// pairs its prompts by time.
inline constexpr int64_t kAlignCellLimit = 4000000;
// A least-cost alignment, in order, of the prompt texts with the turn
// store's prompts (equal texts pair for 0, differing ones for 2, a skipped
// prompt costs 1, a skipped store prompt 3): per prompt the index of its
// store prompt, or -1. nullopt above kAlignCellLimit cells. Holds one byte
// per cell and two rows of costs.
std::optional<std::vector<int64_t>> alignPrompts(const std::vector<std::string>& prompts,
                                                 const std::vector<std::string>& store);
// One turn per prompt from the turn store by prompt text (usage turns of the
// same id give the model and the end time); prompts after the last aligned
// one wait for their turn. nullopt when the alignment is too large.
std::optional<std::vector<promptTurn>> pairWithStore(const std::vector<std::string>& prompts,
                                                     const std::vector<listedTurn>& listed,
                                                     const std::vector<AgentHostTurnUsage>& owned);
// Per prompt, the index of the usage turn it matches by time, or -1: only
// where the earliest and the latest consistent assignment agree.
std::vector<int64_t> matchTurns(const std::vector<int64_t>& prompts,
                                const std::vector<int64_t>& ends);
}  // namespace detail

}  // namespace wispen::groksession
