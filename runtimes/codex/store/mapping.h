// Mapping of Codex rollout records to normalised events: session start,
// prompts and hand-over markers, assistant messages, tool calls and results,
// context blocks, attached images, compacted history, token usage and MCP
// tool listings. The mapper walks a rollout from its first record; records
// up to the cursor only rebuild its state, later ones also emit. Identifiers
// are derived from the rollout alone, so reading the same lines again gives
// the same ids. Reads no files and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/capture/system_context.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/codex/store/store.h"

namespace wispen::codexsession {

// The harness of a session from its "originator": Codex Desktop's when the
// originator, trimmed of Unicode white space and lower-cased, contains
// "desktop" and is not the Orca launcher's, else Codex CLI's.
std::string Surface(std::string_view originator);

// The originator is the Orca launcher's: trimmed, "orca_desktop" in any case
// (Unicode case folding: the Kelvin sign and the long s count as k and s).
bool IsOrcaOriginator(std::string_view originator);

struct MappedEvent {
  std::string DedupID;     // equals Event.event.id
  int64_t SourceLine = 0;  // the line of the record that produced it
  morvellanobserve::Event Event;
  // For a token usage event taken from a running "token_count" report: its
  // turn, which the cursor remembers once the event is emitted so that a
  // usage record of that turn written later is not counted again.
  std::string CountedTurn;
};

// The incremental mapper of one rollout. Records must be consumed in line
// order; each call appends the events of one record to `out`. Its state
// grows with the rollout's distinct tools, turns and context texts (texts
// are kept as digests), not with the size of its records.
namespace detail {
// A piece of a user or developer message: its position in the content list
// (0 when the content is not a list), the content item kind Codex recorded
// for it (empty when unknown) and its text.
struct ContextBlock {
  int64_t index = 0;
  std::string codex_kind;
  std::string text;
};
}  // namespace detail

class Mapper {
 public:
  // `last_line` and `started` come from the cursor; `usage_turns` are the
  // turns that have a token usage record anywhere in the rollout;
  // `counted_turns` those whose usage an earlier pass already took from
  // token_count reports.
  Mapper(const SessionRef& ref, int64_t last_line, bool started, std::set<std::string> usage_turns,
         const std::vector<std::string>& counted_turns);

  void Consume(const Record& record, std::vector<MappedEvent>* out);

 private:
  struct ToolCall {
    std::string ID;
    std::string Name;
    std::string Namespace;
    json::Value Input;
  };
  using Digest = std::array<uint8_t, 32>;

  morvellanobserve::Event Base(std::string action, std::string category, std::string severity,
                               std::string message, const Record& rec) const;
  json::Value Provenance(const Record& rec) const;
  void Append(std::string_view key, const Record& rec, morvellanobserve::Event event,
              std::string counted_turn = "");

  void ConsumeSessionMeta(const Record& rec, const SessionMeta& meta, bool emit);
  void ConsumeTurnContext(const TurnContext& ctx);
  void ConsumeResponseItem(const Record& rec, const ResponseItem& item, bool emit);
  void ConsumeMessage(const Record& rec, const ResponseItem& item, bool emit);
  void ConsumeEventMessage(const Record& rec, const EventMessage& msg, bool emit);
  void ConsumeTokenCount(const Record& rec, const EventMessage& msg, bool emit);
  void ConsumeTokenUsageRecord(const Record& rec, const TokenUsageRecord& usage, bool emit);
  void ConsumeToolSearchOutput(const Record& rec, const ResponseItem& item, bool emit);
  void ConsumeCompacted(const Record& rec, const Compacted& compacted, bool emit);

  void EmitPrompt(const Record& rec, const std::string& text);
  void EmitAgentMessage(const Record& rec, const std::string& text, const std::string& id);
  void EmitToolInvoked(const Record& rec, const ToolCall& call);
  void EmitToolResult(const Record& rec, const ResponseItem& item);
  using Block = detail::ContextBlock;
  void EmitContextBlocks(const Record& rec, std::string_view role, std::string_view prefix,
                         const std::vector<Block>& blocks, bool emit);
  void EmitAttachedImages(const Record& rec, const ResponseItem& item);
  void EmitBaseInstructions(const Record& rec, const std::string& text);

  void Remember(ToolCall call);
  bool Seen(std::string_view text) const;
  void MarkSeen(std::string_view text);

  SessionRef ref_;
  int64_t last_line_ = 0;
  bool cursor_started_ = false;
  std::vector<MappedEvent>* out_ = nullptr;
  // Pending tool calls by id, with their arrival order for eviction.
  std::map<std::string, std::pair<uint64_t, ToolCall>> calls_;
  std::map<uint64_t, std::string> call_order_;
  uint64_t call_seq_ = 0;
  std::string session_id_;
  std::string surface_ = "codex_cli";
  std::string working_dir_;
  std::string model_;
  std::string turn_id_;
  bool started_emitted_ = false;
  bool orca_ = false;
  std::map<std::string, Digest> advertised_;
  std::set<Digest> seen_context_;
  std::set<std::string> usage_turns_;
  std::set<std::string> counted_turns_;
  std::optional<TokenUsage> last_total_;
  // The running in-turn total of the last usage record of each turn: a
  // later record of the same turn counts only its own response.
  std::map<std::string, TokenUsage> turn_record_totals_;
};

// Maps a whole rollout: the events of the records after `last_line`, in
// record order. Handoff passes 0 and false so every record emits.
std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t last_line,
                                    bool started, const SessionRef& ref);

// The name-based id of an event of this collector.
std::string CodexEventID(std::string_view name);

namespace detail {
// At most this many tool calls wait for their results; the oldest goes first.
inline constexpr size_t kMaxPendingCalls = 4096;
std::string TextFromContent(const json::Value& content);
std::string SearchToolDescription(const SearchTool& tool);
std::optional<morvellanobserve::GenAIUsageInfo> UsageFromCodex(
    const std::optional<TokenUsage>& usage);
morvellanobserve::SkillListing CodexSkillListing(std::string_view text);
}  // namespace detail

}  // namespace wispen::codexsession
