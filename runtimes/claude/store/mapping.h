// Mapping of Claude Code transcript records to normalised events: session
// start, prompts, hand-over markers, assistant text and reasoning, summaries,
// tool invocations and results, attachments and media, command expansions
// and token usage. A pure function of the records, the cursor and the
// session reference; identifiers are derived only from the transcript, so
// reading the same lines again gives the same ids.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/text/media_text.h"
#include "runtimes/claude/store/store.h"

namespace wispen::claudesession {

// What planning reads of one transcript line: its "type", "timestamp",
// "isMeta" and "sourceToolUseID"; of an "assistant" line the message's
// "usage" figures, its "id" and the line's "requestId"; of a "user" line
// that is not meta the non-empty "tool_use_id" of every "tool_result" block
// of the message's "content"; of an "attachment" line the attachment's
// "type", "hookEvent" and "toolUseID". Members that are missing or not
// strings read as empty.
struct PlanFacts {
  std::string Type;
  std::string Timestamp;
  bool IsMeta = false;
  std::string SourceToolUseID;
  std::optional<morvellanobserve::GenAIUsageInfo> Usage;
  std::string MessageID;
  std::string RequestID;
  std::vector<std::string> ToolResultIDs;
  std::string AttachmentType;
  std::string AttachmentHookEvent;
  std::string AttachmentToolUseID;
  friend bool operator==(const PlanFacts&, const PlanFacts&) = default;
};

struct MappedEvent {
  std::string DedupID;     // equals Event.event.id
  int64_t SourceLine = 0;  // the line of the record that produced it
  morvellanobserve::Event Event;
  int64_t RetryFrom = 0;  // when positive: a later pass must read again from this line
};

namespace detail {
// Usage figures packed small for the per-response memories: each count and
// whether it (and the record holding it) is present.
struct PackedUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_creation_1h = 0;
  int64_t cache_read = 0;
  int64_t reasoning = 0;
  double cost = 0;
  uint16_t present = 0;

  static PackedUsage Pack(const morvellanobserve::GenAIUsageInfo& usage);
  morvellanobserve::GenAIUsageInfo Unpack() const;
  // The output count, or -1 when absent.
  int64_t OutputTokens() const;
};
// The first 16 bytes of the SHA-256 of a response key: the memories hold
// this instead of the key text.
using ResponseDigest = std::array<uint8_t, 16>;
ResponseDigest DigestResponseKey(std::string_view key);
struct ResponseDigestHash {
  size_t operator()(const ResponseDigest& d) const;
};
}  // namespace detail

// Usage already counted per model response within one collection pass: the
// largest figures reported for each response key so far. A pass over a large
// set of transcripts meets one entry per model response, so each is held in
// a few dozen bytes: the key's digest in chunked storage (never moved when it
// grows), a slot index of four bytes, and the figures packed as varints.
// Each time it holds `memory_entries` responses in memory it moves them to a
// table of fixed slots in an unlinked temporary file (with a filter of a
// fixed size that answers most misses without a read), so its memory stays
// bounded however many responses a pass meets; when no such file can be made
// or written it stays in memory. When the file cannot be read back the
// ledger reports a failure instead of answering "not seen".
class ResponseLedger {
 public:
  static constexpr size_t kMemoryEntries = 16384;
  explicit ResponseLedger(size_t memory_entries = kMemoryEntries);
  ~ResponseLedger();
  ResponseLedger(const ResponseLedger&) = delete;
  ResponseLedger& operator=(const ResponseLedger&) = delete;

  std::optional<morvellanobserve::GenAIUsageInfo> Find(std::string_view key) const;
  // Keeps `usage` for the key when the key has none yet or `usage` has the
  // larger output count.
  void Raise(std::string_view key, const morvellanobserve::GenAIUsageInfo& usage);
  size_t size() const;
  // The bytes the ledger holds on the heap, for the memory bound.
  size_t HeapBytes() const;
  // Whether the responses moved to the temporary file.
  bool OnDisk() const;
  // Set once the temporary file could not be read back: the ledger may then
  // miss figures it was given, so what it answered since is not to be used.
  const std::optional<Error>& Failure() const;

 private:
  friend class SessionMapper;
  std::optional<detail::PackedUsage> FindDigest(const detail::ResponseDigest& digest) const;
  void RaiseDigest(const detail::ResponseDigest& digest, const detail::PackedUsage& usage);
  struct Table;
  std::unique_ptr<Table> table_;
};

// The mapping of one transcript as two walks over the same records, so that
// a caller can stream them from the file and never hold the transcript:
// `Plan` sees every record once (it keeps only timestamps, usage figures and
// which tool calls later lines refer to), `EndPlan` settles the usage plans,
// then `Map` sees every record again in the same order and returns that
// record's new events. Memory held between records: one usage figure per
// model response and the tool calls and results that a later line still
// refers to.
class SessionMapper {
 public:
  // `last_line` and `started` come from the transcript's cursor; `ledger`
  // may be null and must outlive the mapper.
  SessionMapper(const SessionRef& ref, int64_t last_line, bool started, ResponseLedger* ledger);
  ~SessionMapper();
  SessionMapper(const SessionMapper&) = delete;
  SessionMapper& operator=(const SessionMapper&) = delete;

  void Plan(const Record& record);
  // The same for a line whose record says `facts` (detail::PlanFactsOf).
  void Plan(int64_t line, const PlanFacts& facts);
  // Settles the usage plans and adds this transcript's figures to the ledger.
  void EndPlan();
  // The events of one record, in emission order; the vector is reused by the
  // next call, so callers move the events out (or copy them) before that.
  // Records at or below the cursor line give none but still fill the
  // memories of tool calls, results, prompt ids and typed commands.
  std::vector<MappedEvent>& Map(const Record& record);
  // The smallest positive RetryFrom among the token-usage events planned on
  // `line` or later; 0 when there is none.
  int64_t RetryFromAtOrAfter(int64_t line) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Maps every record after `last_line` (older records still fill the memories
// of tool calls, results and prompt ids). `started`: the cursor has already
// seen "session.started". `ledger` may be null.
std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t last_line,
                                    bool started, ResponseLedger* ledger, const SessionRef& ref);

// The name-based id of an event of this collector.
std::string ClaudeEventID(std::string_view name);

namespace detail {
std::string ToolResultText(const json::Value* value);
std::pair<std::string, std::string> MCPFromToolName(std::string_view name);
bool IsShellCommandTool(std::string_view name);
std::string LanguageForPath(std::string_view path);
std::optional<morvellanobserve::GenAIUsageInfo> UsageFromMessage(const json::Value& message);

// What planning reads of a decoded record.
PlanFacts PlanFactsOf(const Entry& e);

// The planning walk's decode of one line into `facts` (reused line after
// line): false on exactly the lines DecodeEntry refuses, else `facts` equals
// PlanFactsOf of what DecodeEntry gives, without building what planning
// does not read.
bool DecodePlanFacts(std::string_view line, PlanFacts& facts);
// The map walk's decode of one line into a default-constructed `e`: false on
// exactly the lines DecodeEntry refuses, else `e` equals what DecodeEntry
// gives. Only the message and the attachment are read into values; the
// rest of the line is checked without building it.
bool DecodeEntryText(std::string_view line, Entry& e);
std::optional<int64_t> Int64Value(const json::Value* value);
// A base64 image or document block decoded; nullopt when the block is not one.
std::optional<morvellanobserve::Media> BlockMedia(const json::Value& block);
// The text of the first tag <tag>...</tag> (to the end without a closing
// tag), trimmed; nullopt when the opening tag does not occur.
std::optional<std::string> TagText(std::string_view text, std::string_view tag);
}  // namespace detail

}  // namespace wispen::claudesession
