// Traces over the runtime log: the one trace query record, the filters,
// haystacks, snippets, order, pages and event windows over trace records,
// the fold of log events into traces with share staleness, the three trace
// reads (list, search, show) and the side-by-side diff of two traces. Each
// read asks the trace history first (through replaceable function values)
// and folds the live log and its archives when the history declines. JSON
// field lists of the records here live in traces_json.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/endpoint/dashboard/trace_pricing.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::endpoint::dashboard {

namespace mo = morvellanobserve;

// ---- Query ----

// The query of every trace read. `events` is the event-level part; its
// `unlimited` switch asks a show for every event.
struct TraceQuery {
  EventQuery events;
  int64_t Limit = 0;                    // page size; below 1 means 500, above 2000 means 2000
  int64_t Page = 0;                     // 1-based; below 1 counts as 1
  std::string State;                    // sharing state wanted; empty = any
  std::string Visibility;               // sharing visibility wanted; empty = any
  std::vector<std::string> EventTypes;  // no blank entries; empty = all
  std::string ResultLevel;              // exactly "event" searches events, anything else traces
  int64_t Offset = 0;                   // first event of a show window; below 1 counts as 1
  int64_t AroundEvent = 0;              // centre of a show window; 0 or less = off
  int64_t Before = 0;                   // below 1 counts as 3
  int64_t After = 0;                    // below 1 counts as 3
};

// Reads a URL query string: the event query with `default_limit`, then the
// trace parameters (first value each; numbers that do not parse read as 0,
// numbers beyond 64 bits as the nearest bound). Never fails.
TraceQuery ParseTraceQuery(std::string_view raw_query, int64_t default_limit);

// Split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitCSV(std::string_view text);
// The first non-blank value, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The event query's active filters plus state, visibility, result_level
// (trimmed, when not blank) and event_type (joined by ","); nullopt when
// nothing is set.
std::optional<std::map<std::string, std::string>> activeTraceFilters(const TraceQuery& query);

// The limit rule over `Limit`.
int64_t traceLimit(const TraceQuery& query);

// "shared" (any case) wants "shared" or "stale"; otherwise equal ignoring case.
bool sharingStateMatches(std::string_view state, std::string_view wanted);
std::vector<mo::TraceSummaryV1> filterTraceSummaries(std::vector<mo::TraceSummaryV1> traces,
                                                     const TraceQuery& query);
bool traceSummaryPasses(const mo::TraceSummaryV1& summary, const TraceQuery& query);

// Lower-cased, trimmed, blank entries skipped, with the agent_text /
// agent_message and agent_thinking / agent_reasoning pairs; nullopt for an
// empty list.
std::optional<std::set<std::string>> traceEventTypeSet(const std::vector<std::string>& types);
std::string traceEventTypeAlias(std::string_view type);
bool traceEventTypePasses(std::string_view type, const std::optional<std::set<std::string>>& set);
std::vector<mo::TraceEventV1> filterTraceEvents(const std::vector<mo::TraceEventV1>& events,
                                                const std::vector<std::string>& types);

// The texts the search matches: 11 lines of a summary, 16 of an event.
std::string traceSummaryHaystack(const mo::TraceSummaryV1& summary);
std::string traceEventHaystack(const mo::TraceEventV1& event);
// Every white-space separated term of `text` is a substring of `haystack`,
// both lower-cased; no terms is a match.
bool matchesAllTerms(std::string_view haystack, std::string_view text);
bool traceSummaryMatches(std::string_view text, const mo::TraceSummaryV1& summary);
bool traceEventMatches(std::string_view text, const mo::TraceEventV1& event);
bool traceAggregateMatches(const mo::TraceSummaryV1& summary,
                           const std::vector<mo::TraceEventV1>& events, std::string_view text);

// Content text, summary or title: the first that is not blank and holds the
// text's first word; trimmed and cut at a character boundary to 240 bytes.
std::string traceSnippet(std::string_view text, const mo::TraceEventV1& event);

// Newest updated_at first (unreadable or empty is the earliest), then id.
void sortTraceSummaries(std::vector<mo::TraceSummaryV1>& traces);

// The list page: start and end positions of `page` over `total` matches.
struct TracePage {
  int64_t start = 0, end = 0, limit = 0, page = 1;
  bool truncated = false;
};
TracePage traceListPage(int64_t total, const TraceQuery& query);

// A window over a list: 1-based first position and count.
struct TraceWindow {
  int64_t first = 1;
  int64_t count = 0;
};
TraceWindow traceRange(int64_t total, const TraceQuery& query);
// As traceRange, but for a type-filtered list centred on an event number.
TraceWindow traceShowRange(int64_t total, const std::function<int64_t(int64_t)>& number_at,
                           const TraceQuery& query);

// The last agent message text of every trace, for the events that match the
// query; missing log files are skipped.
Result<std::map<std::string, std::string>> LastAgentMessages(const fs::path& log_path,
                                                             EventQuery query);

// ---- Fold ----

// The later of two event timestamps (texts); unreadable loses, ties keep
// `current`.
std::string laterTimestamp(std::string_view current, std::string_view candidate);

// Whether a shared trace has moved on since its last share.
struct traceStaleness {
  std::string last_activity;
  std::string last_share_record;
  detail::ShareActivity share;
  void observe(const Event& event);
  void apply(mo::TraceSummaryV1& summary) const;
};

// The state of folding one trace.
class traceFold {
 public:
  traceFold(std::string_view trace_id, const Event& first);
  // Numbers and keeps the trace event, then folds.
  void add(const Event& event, mo::TraceEventV1 te);
  // Folds without keeping the event.
  void fold(const Event& event, const mo::TraceEventV1& te);
  // Notes a record another channel's record of its step stands for.
  void observe(const Event& event);
  mo::TraceSummaryV1 summary() const;

  mo::TraceBuilder builder;
  traceStaleness stale;
};
traceFold newTraceFold(std::string_view trace_id, const Event& first);

struct traceAggregate {
  mo::TraceSummaryV1 summary;
  std::vector<mo::TraceEventV1> events;  // log order, numbered from 1
};

// Records folded into traces, after a stable sort into append order.
std::map<std::string, traceAggregate> traceAggregatesFromRecords(std::vector<EventRecord> records);

// The traces of every event that matches the query (its text ignored), from
// the live log and archives 1 to 5. With any active filter, each trace's
// sharing comes from a second, unfiltered read of its whole event set.
// `only`, when given, limits the fold to those trace ids.
Result<std::map<std::string, traceAggregate>> readTraceAggregates(
    const fs::path& log_path, EventQuery query, const std::set<std::string>* only = nullptr);

// ---- Reads ----

// What the trace history answers; its default declines every read with
// ErrHistoryNotSetUp, so each read folds the log.
inline constexpr errors::Sentinel ErrHistoryNotSetUp{"local history is not set up"};
inline constexpr errors::Sentinel ErrHistoryUnsupported{
    "local history does not support this query"};
struct HistoryRawEvents {
  std::vector<Event> events;
  bool complete = false;
  bool found = false;
};
extern std::function<Result<mo::TraceListResultV1>(const fs::path&, const TraceQuery&)> historyList;
extern std::function<Result<mo::TraceSearchResultV1>(const fs::path&, const TraceQuery&)>
    historySearch;
// nullopt: the history does not hold the trace.
extern std::function<Result<std::optional<mo::TraceShowResultV1>>(const fs::path&, std::string_view,
                                                                  const TraceQuery&)>
    historyShow;
extern std::function<Result<HistoryRawEvents>(const fs::path&, std::string_view)>
    historyTraceRawEvents;

// The trace list: sharing filters, text (summary or one event holds every
// term), newest first, one page. Only errors of the log reads are returned.
Result<mo::TraceListResultV1> ReadTraceList(const fs::path& log_path, TraceQuery query);
// ReadTraceList that, for a query with no filter and no text, keeps its
// fold beside the log (TraceListStatePath, owner-only JSON written through
// the atomic writer), keyed by each file's device, inode, size and the
// SHA-256 of its last 4 KiB before that size: the next such read folds only
// what was appended since. A state that does not fit (a rotated, shorter or
// changed file, another version, unreadable text, a file not the user's
// own or writable by others) is dropped and the whole log folded; one of a
// later version is neither used nor replaced. The state keeps where each
// trace's records lie, so that a record appended out of append order to a
// trace saved before folds that trace again from its records read back by
// place, not the whole log. The answer equals ReadTraceList's; a state that
// cannot be saved changes nothing but the next read's cost.
Result<mo::TraceListResultV1> ReadTraceListSaved(const fs::path& log_path, TraceQuery query);
// Where ReadTraceListSaved keeps its fold of `log_path`: beside it, as
// "<log name>.trace-list.json".
fs::path TraceListStatePath(const fs::path& log_path);
// Writes the saved fold whole (atomically, mode 0600); tests replace it.
extern std::function<Status(const fs::path&, std::string_view)> writeTraceListState;
// Traces (by their summary text) or, at level "event", matching events.
Result<mo::TraceSearchResultV1> SearchTraces(const fs::path& log_path, TraceQuery query);
// One trace with a window of its (type-filtered) events; nullopt when no
// event carries the id.
Result<std::optional<mo::TraceShowResultV1>> ShowTrace(const fs::path& log_path,
                                                       std::string_view trace_id, TraceQuery query);
// The exported bundle of a shown trace, generated now (sys::Now).
mo::TraceBundleV1 TraceBundleFromShow(std::string_view version, const mo::TraceShowResultV1& show);

// ---- Diff ----

struct TraceDiffNamedCountV1 {
  std::string name;
  int64_t count = 0;
};
struct TraceDiffCommandCountV1 {
  std::string command;
  int64_t count = 0;
  int64_t failed = 0;
};
struct TraceDiffTokensV1 {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_input_tokens = 0,
          cache_creation_input_tokens = 0, cache_creation_1h_input_tokens = 0,
          reasoning_output_tokens = 0, total_tokens = 0;
  double reported_cost_usd = 0, estimated_cost_usd = 0, effective_cost_usd = 0;
  std::string cost_source;
  std::string source;
  bool approximate = false;
};
struct TraceDiffTokensDeltaV1 {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_input_tokens = 0,
          cache_creation_input_tokens = 0, cache_creation_1h_input_tokens = 0,
          reasoning_output_tokens = 0, total_tokens = 0;
  double reported_cost_usd = 0, estimated_cost_usd = 0, effective_cost_usd = 0;
  bool approximate = false;
};
struct TraceDiffSideV1 {
  mo::TraceSummaryV1 trace;
  TraceDiffTokensV1 tokens;
  int64_t tool_calls = 0, failed_tools = 0, error_events = 0;
  std::vector<TraceDiffNamedCountV1> tools;
  int64_t commands_total = 0;
  std::vector<TraceDiffCommandCountV1> commands;
  std::vector<std::string> files_touched, files_modified;
};
struct TraceDiffTokensCompareV1 {
  TraceDiffTokensV1 a, b;
  TraceDiffTokensDeltaV1 delta;
};
struct TraceDiffPricingV1 {
  std::optional<diffpricing::PricingOverrides> overrides;
};
struct TraceDiffCountRowV1 {
  std::string name;
  int64_t a = 0, b = 0, delta = 0;
};
struct TraceDiffToolComparisonV1 {
  int64_t total_a = 0, total_b = 0, delta = 0, failed_tools_a = 0, failed_tools_b = 0,
          failed_delta = 0, error_events_a = 0, error_events_b = 0, errors_delta = 0;
  std::vector<TraceDiffCountRowV1> by_tool;
};
struct TraceDiffCommandRowV1 {
  std::string command;
  int64_t count_a = 0, count_b = 0, delta = 0, failed_a = 0, failed_b = 0;
};
struct TraceDiffCommandComparisonV1 {
  int64_t total_a = 0, total_b = 0, delta = 0, failed_a = 0, failed_b = 0;
  std::vector<std::string> only_a, only_b, both;
  std::vector<TraceDiffCommandRowV1> rows;
};
struct TraceDiffSetV1 {
  std::vector<std::string> only_a, only_b, both;
};
struct TraceDiffFilesComparisonV1 {
  TraceDiffSetV1 touched, modified;
};
struct TraceDiffEventComparisonV1 {
  int64_t total_a = 0, total_b = 0, delta = 0;
  std::vector<TraceDiffCountRowV1> by_type;
};
struct TraceDiffResultV1 {
  TraceDiffSideV1 a, b;
  TraceDiffTokensCompareV1 tokens;
  std::optional<TraceDiffPricingV1> pricing;
  TraceDiffToolComparisonV1 tools;
  TraceDiffCommandComparisonV1 commands;
  TraceDiffFilesComparisonV1 files;
  TraceDiffEventComparisonV1 events;
};

// The error of a trace id no trace has: "trace not found: ID", told from
// other errors by errors::Is(err, ErrTraceNotFound); TraceNotFoundID gives
// the id back.
inline constexpr errors::Sentinel ErrTraceNotFound{"trace not found"};
Error TraceNotFoundError(std::string id);
std::optional<std::string> TraceNotFoundID(const Error& err);

// Compares traces A and B (ids trimmed; blank gives "two trace ids are
// required"; A is looked up first). Without a pricer, one is built from the
// catalog and the mode's overrides file; its load error is reported in the
// pricing summary, never returned.
Result<TraceDiffResultV1> DiffTraces(const fs::path& log_path, std::string_view a,
                                     std::string_view b, bool user_mode,
                                     const pricing::Pricer* pricer = nullptr);

// ---- JSON answers (compact) ----

std::string EncodeTraceList(const mo::TraceListResultV1& result);
std::string EncodeTraceSearch(const mo::TraceSearchResultV1& result);
std::string EncodeTraceShow(const mo::TraceShowResultV1& result);
std::string EncodeTraceDiff(const TraceDiffResultV1& result, bool indent = false);
std::string EncodeLastAgentMessages(const std::map<std::string, std::string>& messages);

}  // namespace wispen::endpoint::dashboard
