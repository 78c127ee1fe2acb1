// Mapping of one Factory Droid transcript to normalised events: the session
// start, compactions, hidden messages, tool messages, prompts and hand-over
// markers, reasoning, assistant text, tool calls and results, and the growth
// of the settings file's running token totals. Records at or below the
// cursor line give no events but still set the model and name tool calls.
// Ids are version-5 UUIDs of "session:line:part", so mapping a record again
// gives the same ids. Pure: no file access; the clock only for a record
// whose time cannot be read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/factory/store/store.h"

namespace wispen::factorysession {

// One event ready for the sink.
struct MappedEvent {
  int64_t SourceLine = 0;  // the record's line, or the usage event's synthetic line
  std::string DedupID;     // the key the id is made from
  morvellanobserve::Event Event;
};

// Token totals already reported, as kept in the cursor file (JSON keys in
// collect_json.h).
struct UsageTotals {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t thinking_tokens = 0;
  double factory_credits = 0;
  bool operator==(const UsageTotals&) const = default;
};

// The session's current totals from its settings: tokenUsage, else
// inclusiveTokenUsage when no child sessions are named; else none.
std::optional<UsageTotals> CurrentTotals(const Settings& settings);

// The mapping state of one transcript, fed one record at a time in line
// order.
class Mapper {
 public:
  // Records at or below `cursor_line` are seen: no events. `usage_due`: the
  // settings file changed since `previous` totals were reported.
  Mapper(const SessionRef& ref, int64_t cursor_line, bool started, bool usage_due,
         std::optional<UsageTotals> previous);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  void Consume(const Record& record, std::vector<MappedEvent>* out);
  // After the last record: the usage event, when due and the totals grew,
  // on the synthetic line `records` + 1.
  void Finish(int64_t records, std::vector<MappedEvent>* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Every event of `records` past `cursor_line`, then the usage event. Never
// fails.
std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t cursor_line,
                                    bool started, bool usage_due,
                                    const std::optional<UsageTotals>& previous,
                                    const SessionRef& ref);

// The version-5 UUID of a key in this collector's namespace
// 5e2a3f8c-9b61-4b1f-6d7c-0d5a142c8e3a.
std::string factoryEventID(std::string_view key);

namespace detail {
// The text between "<user_query>" and the first "</user_query>" after it,
// trimmed; else the whole text trimmed.
std::string StripUserQueryTags(std::string_view text);
}  // namespace detail

}  // namespace wispen::factorysession
