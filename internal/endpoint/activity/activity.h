// The read-only activity view over the runtime log that the local MCP
// server's activity tools answer from: a flat query turned into the
// dashboard's event query, compact event summaries instead of full records,
// and plain-language caveats about what an answer leaves out. Depends on the
// dashboard's readers and the writer's list of retained files; never on the
// MCP server or the HTTP server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::activity {

using morvellanobserve::Time;

// One question about recorded activity. Each filter means what the
// dashboard's event-query filter of the same name means; empty is no filter.
struct ActivityQuery {
  std::string LogPath;  // required
  int64_t Limit = 0;    // 0 means 100; the reader then bounds it (below 1: 500, above 2000: 2000)
  Time Since;           // zero: open
  Time Until;           // zero: open
  std::string Query;    // free text
  std::string Harness, Model, Action, Severity, Category, Repository, Session, File, Command, MCP,
      Approval, Decision, Policy, Review, WazuhLevel;
};

inline constexpr std::string_view kCaveatTruncated = "result set truncated by limit";
inline constexpr std::string_view kCaveatMalformed = "one or more malformed log lines were skipped";
inline constexpr std::string_view kCaveatFilterWindow = "filter values are based on the returned event window";
inline constexpr std::string_view kCaveatRedacted = "content was redacted";
inline constexpr std::string_view kCaveatContentTruncated = "content was truncated";
inline constexpr std::string_view kErrLogPathRequired = "runtime log path is required";

// What a window of matching events leaves out.
struct ResultMeta {
  int64_t total_matched = 0;
  int64_t malformed_lines = 0;
  int64_t limit = 0;
  int64_t returned = 0;
  bool truncated = false;
  std::string query;                          // omitted when empty
  std::map<std::string, std::string> filters;  // omitted when empty
  std::vector<std::string> caveats;            // omitted when empty
};

struct SessionSummary {
  std::string id, working_directory;
};
struct ToolSummary {
  std::string name, command, path;
};
struct FileSummary {
  std::string path, operation, language, diff_hash;
  int64_t diff_bytes = 0;
};
struct CommandSummary {
  std::string command;
  std::optional<int64_t> exit_code;  // written when the event has one, 0 included
  int64_t duration_ms = 0;
};
struct MCPSummary {
  std::string server, tool;
};
struct ApprovalSummary {
  bool required = false;
  std::string decision, reason;
};
struct PolicySummary {
  std::string id, name, decision, enforcement, reason;
};
struct ContentSummary {
  std::string retention;
  bool included = false;  // always written
  bool redacted = false, truncated = false, field_truncated = false;
};

// The compact form of one record: the bulky parts (diffs, command output,
// tool arguments, raw attributes) are left out.
struct EventSummary {
  std::string id, timestamp;  // always written
  std::string harness, action, category, severity, message;
  std::optional<SessionSummary> session;
  std::optional<ToolSummary> tool;
  std::optional<FileSummary> file;
  std::optional<CommandSummary> command;
  std::optional<MCPSummary> mcp;
  std::optional<ApprovalSummary> approval;
  std::optional<PolicySummary> policy;
  std::optional<ContentSummary> content;
  std::string model, repository, branch;
  int64_t wazuh_level = 0;
  std::vector<std::string> caveats;
};

struct SearchResult {
  ResultMeta meta;
  std::vector<EventSummary> events;  // newest first; [] when nothing matched
};

struct SummaryResult {
  ResultMeta meta;
  dashboard::Summary summary;  // totals over every match, counts over the window
};

struct ValueCount {
  std::string value;
  int64_t count = 0;
};

struct FilterValuesResult {
  ResultMeta meta;
  std::map<std::string, std::vector<ValueCount>> filters;  // the ten facets, always present
};

struct GetEventResult {
  bool found = false;
  std::optional<EventSummary> event;
};

struct InspectResult {
  int64_t sampled_events = 0;
  int64_t malformed_lines = 0;
  std::vector<std::string> archives;  // the retained archives that exist
};

// The newest matching events, summarised. Errors: "runtime log path is
// required", the reader's error unchanged. A missing log is an empty window.
Result<SearchResult> Search(const ActivityQuery& query);
// The summary of the window: total_events and malformed_lines over every
// match, the counts, top lists, active sessions and last event time over
// the returned window only.
Result<SummaryResult> Summarize(const ActivityQuery& query);
// One record by its id ("line-N", "archive-K-line-N"); an unknown or
// malformed id is found = false without an error.
Result<GetEventResult> GetEvent(std::string_view log_path, std::string_view id);
// The ten facets ("actions", "categories", "harnesses", "models",
// "repositories", "sessions", "mcp_servers", "mcp_tools", "commands",
// "files") counted over the returned window, each cut to its top 20.
Result<FilterValuesResult> ListFilters(const ActivityQuery& query);
// A window of 25 events without filters and the retained archives (at most
// five) that exist.
Result<InspectResult> InspectLog(std::string_view log_path);

// The summary of one record.
EventSummary SummarizeRecord(const dashboard::EventRecord& record);
// One entry per distinct value: higher count first, equal counts by value
// in ascending byte order, cut to n.
std::vector<ValueCount> TopValues(const std::map<std::string, int64_t>& counts, size_t n);

// ---- JSON answers (compact, members in declared order) ----

std::string EncodeSearchResult(const SearchResult& result);
std::string EncodeSummaryResult(const SummaryResult& result);
std::string EncodeFilterValuesResult(const FilterValuesResult& result);
std::string EncodeGetEventResult(const GetEventResult& result);
std::string EncodeInspectResult(const InspectResult& result);

}  // namespace wispen::endpoint::activity
