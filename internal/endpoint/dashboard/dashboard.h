// The dashboard's read side: event queries over the runtime log, the record
// reader's views (newest-first events, one event by id, the append-order
// walks, token records), session states, the session list and detail, and
// the summary, detections and findings views, each with its exact JSON
// answer. Every view reads the log afresh, except the kept views
// (LiveSummary, LiveEvents, LiveSessions, LiveTokens), which read on from
// where they stopped. Depends on the line reader (logread), the rule scan
// (endpoint::detect) and lib/; never on the HTTP server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::tokens {
struct AggregateOptions;
struct EventPlace;
struct PreparedUsage;
struct Report;
class ReportBuilder;
}  // namespace wispen::tokens

namespace wispen::endpoint::detect {
class SessionScan;
}  // namespace wispen::endpoint::detect

namespace wispen::endpoint::dashboard {

namespace fs = std::filesystem;
using logread::EventRecord;
using morvellanobserve::Event;
using morvellanobserve::Time;

// ---- Queries ----

// One event query; an empty text field is no filter. `action` is one action
// or a comma-separated list of them (any matches). Taken by value.
struct EventQuery {
  int64_t limit = 0;       // 0: the default; clamped by the consumer
  bool unlimited = false;  // keep every match (set only in code)
  Time since;              // zero: no lower bound
  Time until;              // zero: no upper bound
  std::string text;        // free text ("q")
  std::string harness, model, action, severity, category, repository, session, trace, file, command,
      mcp, approval, decision, policy, review, wazuh_level, session_state;
  std::set<std::string> session_ids;  // sessions in `session_state` once resolved
  // The page cursor (query parameter `cursor`): the id of a record a previous page ended with; only records
  // appended before it are read. An id no record has reads nothing.
  std::string cursor;
};

// Reads a URL query string ("limit=2&harness=codex", percent-encoded, "+" a
// space). The first value of a key wins; an absent or empty value sets
// nothing; values are not trimmed. A limit that is not a number reads as 0
// and 0 takes `default_limit`; since/until that are not RFC 3339 times are
// ignored. Never fails.
EventQuery ParseQuery(std::string_view raw_query, int64_t default_limit);
// The first value of `key` in a URL query string, decoded; empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

// Whether the record passes every filter of the query. `parsed` and
// `wazuh_level` of the record must be filled.
bool MatchesQuery(const EventRecord& record, const EventQuery& query);
// The trimmed, non-empty filters by name (since/until as RFC 3339 to the
// second); nullopt when none is set.
std::optional<std::map<std::string, std::string>> ActiveFilters(const EventQuery& query);
// "1", "yes", "true", "review", "needs_review" after trimming and lower-casing.
bool Truthy(std::string_view text);
bool IsNeedsReview(const EventRecord& record);
bool MatchesFreeText(std::string_view text, const EventRecord& record);
std::vector<std::string> SearchFields(const EventRecord& record);
// Lower-cases `field` and the trimmed `value`: whether one contains the other.
bool ContainsFold(std::string_view field, std::string_view value);
// Equal under Unicode simple case folding.
bool EqualsFold(std::string_view a, std::string_view b);

// ---- Records ----

// The answer of ReadEvents.
struct EventResult {
  std::vector<EventRecord> events;  // newest first; written as null when empty
  int64_t total_matched = 0;
  int64_t malformed_lines = 0;  // undecodable and over-long lines
  int64_t limit = 0;
  std::string query;
  std::optional<std::map<std::string, std::string>> filters;
  int64_t returned = 0;
  bool truncated = false;
  std::string next_cursor;  // the last record's id when truncated; written when set
};

// 1..2000: below 1 gives 500.
int64_t NormalizeLimit(int64_t limit);

// The newest `limit` records that match (every match when unlimited) of the
// live log and archives 1 to 5, newest first. A line longer than the cap is
// counted in malformed_lines and the read goes on. Open and read errors are
// returned unchanged with an empty result.
Result<EventResult> ReadEvents(const fs::path& log_path, EventQuery query);

// Cuts the answer so that its records' JSON stays within `max_bytes` (at
// least one record is kept); a cut or truncated answer names the last kept
// record as `next_cursor`.
void BoundEventResult(EventResult& result, size_t max_bytes);

// Every decodable record in append order of files (oldest archive first,
// each file in line order), in the short form. The callback's error stops
// the walk and is returned unchanged; the answer counts the lines passed over.
Result<logread::WalkStats> StreamEventRecords(const fs::path& log_path,
                                              const std::function<Status(EventRecord&&)>& each);
Result<logread::WalkStats> StreamEvents(const fs::path& log_path, const std::function<Status(Event&&)>& each);

// The records matching the query and the session-context records with the
// first live capture of every live key, both in append order.
struct TokenEvents {
  std::vector<Event> matched;
  std::vector<Event> context;
};
Result<TokenEvents> ReadTokenEventsAppendOrder(const fs::path& log_path, EventQuery query);

// What a reader of token events keeps of them: a matched event for which
// `keep` is false is handed to `dropped` and left out (no `keep` keeps every
// one); every event kept (matched, session context, live start) goes through
// `slim` when it is set, after the query and the live starts have been
// decided on the whole event.
struct TokenReadOptions {
  std::function<bool(const Event&)> keep;
  std::function<void(Event&)> slim;
  std::function<void(const Event&)> dropped;
};
// ReadTokenEventsAppendOrder keeping only part of each event.
Result<TokenEvents> ReadTokenEventsAppendOrder(const fs::path& log_path, EventQuery query,
                                               const TokenReadOptions& options);

// The token events of the log handed over as they are read, none held: the
// matched events (after `options`, as ReadTokenEventsAppendOrder keeps them)
// and the session-context records, each with its place in the log's order
// of appends. The answer is the first live record of every live key (slim),
// in the order of each key's earliest record: the rest of the context list.
// `matched` is also given what PrepareTokenRecord made of the event on the
// thread that decoded it, or null when the walk did not prepare it.
struct TokenVisitor {
  std::function<void(Event&&, const tokens::EventPlace&, const tokens::PreparedUsage*)> matched;
  std::function<void(Event&&, const tokens::EventPlace&)> context;
};
Result<std::vector<Event>> StreamTokenEvents(const fs::path& log_path, EventQuery query,
                                             const TokenReadOptions& options, const TokenVisitor& visit);

// A walk's prepare step (logread::SetWalkPrepare) for the token reads: the
// record's derived fields and its tokens::PrepareUsage, made on the thread
// that decoded it, so that the token pass and the report builder only file
// them. Safe on several threads at once.
void PrepareTokenRecord(EventRecord& record);

// Streams the token events of the log into `builder`: the matched events
// as its events, the session-context records and the live starts as its
// context list.
Status StreamTokenReport(const fs::path& log_path, EventQuery query, const TokenReadOptions& options,
                         tokens::ReportBuilder& builder);

// The full-form record of an identifier; nullopt when the identifier is
// invalid, names a missing or unsearched archive, a line past the end, a
// blank, over-long or undecodable line.
Result<std::optional<EventRecord>> FindEvent(const fs::path& log_path, std::string_view id);

// The first dated time of the oldest source that has one; nullopt when none.
Result<std::optional<Time>> OldestRetained(const fs::path& log_path);

// ---- Session states ----

struct SessionClassification {
  std::string state;  // "empty", "captured" or "recurring"
  int64_t recurrence_count = 0;
};

// The cloud sharing state of a session.
struct SessionSharing {
  std::string url;
  std::string visibility;
  std::string state;  // "shared" or "stale"
  std::string shared_at;
  std::string last_refreshed_at;
  std::string refresh_command;
};

// "empty", "captured" or "recurring" after trimming and lower-casing; else "".
std::string NormalizeSessionState(std::string_view text);

struct Classified {
  std::map<std::string, SessionClassification> states;
  std::map<std::string, SessionSharing> sharing;
};
// One pass over the log within the query's since/until window; with
// sharing, the sharing state of every session that has been shared.
Result<Classified> ClassifySessions(const fs::path& log_path, bool with_sharing, const EventQuery& query);
Result<std::set<std::string>> SessionIDsForState(const fs::path& log_path, std::string_view state,
                                                 const EventQuery& query);
// Normalises the query's state and, for a recognised one, fills its
// session ids when none are set.
Status ResolveSessionState(const fs::path& log_path, EventQuery& query);
Result<std::set<std::string>> SharedSessionIDs(const fs::path& log_path);

// Called once for each record the state pass keeps for a shared session.
extern std::function<void(const EventRecord&)> OnSharedSessionRecord;

// ---- Sessions ----

struct SessionRecord {
  std::string id;
  std::string first_event_at, last_event_at;
  int64_t event_count = 0, review_count = 0;
  std::string max_severity, harness, model, repository, branch, working_directory, original_prompt,
      last_action, last_message, last_artifact;
  int64_t command_count = 0, file_count = 0, mcp_count = 0, approval_count = 0, prompt_count = 0,
          tool_count = 0;
  bool is_recurring = false;
  int64_t recurrence_count = 0;
  std::optional<SessionSharing> sharing;
};

struct SessionResult {
  std::vector<SessionRecord> sessions;
  int64_t events_matched = 0, total_sessions = 0, malformed_lines = 0, limit = 0;
  // Of all the sessions matched (not only those returned): those with a
  // review count, and those whose severity is high or critical.
  int64_t review_sessions = 0, high_severity_sessions = 0;
  std::string query;
  std::optional<std::map<std::string, std::string>> filters;
  int64_t returned = 0;
  bool truncated = false;
};

struct SessionDetail {
  SessionRecord session;
  std::vector<EventRecord> events;  // oldest first, raw lines kept
  // The session's findings, each as the scan writes it (rule, severity,
  // reason and the events it cites), in the scan's order.
  std::vector<std::string> findings{};
};

// What the rule scan found in one session.
struct SessionFindings {
  std::string max_severity;
  int64_t count = 0;
};

// The sessions of the matching records, newest first, within the query's
// limit. With `findings`, every session matched takes its findings' severity
// and count (as ApplyFindings does) before the session tiles are counted.
Result<SessionResult> ReadSessions(const fs::path& log_path, EventQuery query,
                                   const std::map<std::string, SessionFindings>* findings = nullptr);
// One finding as the views list it: its rule, severity and reason, and the
// ids of the log events it cites (those that carry one), in the finding's
// order.
struct FindingSummary {
  std::string rule_id, title, severity, reason;
  std::vector<std::string> event_ids;
};
// The findings of the active rules over one session's events (its exact id),
// as FindingsBySession counts them. A scan that cannot run gives none.
std::vector<FindingSummary> SessionFindingList(bool user_mode, const fs::path& log_path,
                                               std::string_view rules_dir, std::string_view session);
// The findings of the active rules over the log, by session id: their
// highest severity and their number. A finding that repeats one of the same
// rule on another channel's record of the same action counts once. A scan
// that cannot run (no rules, a bad rule file) gives no findings and no error:
// the views that use this still answer. With `sessions`, the findings of
// those sessions alone (exact ids), read from their records only.
std::map<std::string, SessionFindings> FindingsBySession(bool user_mode, const fs::path& log_path,
                                                         std::string_view rules_dir,
                                                         const std::set<std::string>* sessions = nullptr);
// The findings by session of the severities of each session's findings (as
// detect::SessionScan gives them): their number and the highest severity,
// as FindingsBySession counts them.
std::map<std::string, SessionFindings> TallyFindings(
    const std::map<std::string, std::vector<std::string>>& severities);
// A session's severity and review count become those of its findings (the
// highest of the events' and the findings' severity; the findings' count);
// the session tiles count the sessions returned.
void ApplyFindings(SessionResult& result, const std::map<std::string, SessionFindings>& findings);
// Adds to `result` the sessions of `whole` (read without the severity and
// review filters) whose findings meet the query's severity (the same
// severity, case folded) or review filter, newest first as ReadSessions
// orders them, within the query's limit; each one added counts in the
// session tiles.
void AddSessionsByFindings(SessionResult& result, SessionResult whole,
                           const std::map<std::string, SessionFindings>& findings,
                           const EventQuery& query);
// A session's row takes the severity and review count of its findings, as
// ApplyFindings does for a row of the list.
void ApplyFindings(SessionRecord& row, const std::map<std::string, SessionFindings>& findings);
// nullopt when no record has exactly this session id.
Result<std::optional<SessionDetail>> ReadSessionDetail(const fs::path& log_path, std::string_view id);

// ---- Summary, detections, findings ----

struct Count {
  std::string name;
  int64_t count = 0;
};

struct Summary {
  int64_t total_events = 0;
  std::string last_event_time;
  int64_t active_sessions = 0, malformed_lines = 0;
  std::map<std::string, int64_t> counts_by_action, counts_by_harness, counts_by_severity, counts_by_category,
      counts_by_approval_decision, counts_by_mcp_server, counts_by_repository, counts_by_model;
  int64_t prompt_events = 0, tool_events = 0, command_events = 0, file_events = 0, mcp_events = 0,
          approval_events = 0, high_severity_events = 0, critical_severity_events = 0,
          needs_review_events = 0, failed_tool_events = 0, denied_approval_events = 0,
          policy_blocked_events = 0;
  // The tool calls that ran: the rows of tool-call actions once the
  // channels are folded, a call's invocation and result and each channel's
  // record of it counted once, whatever its category (tool, command, file
  // or MCP).
  int64_t tool_calls = 0;
  // Every record the summary read that matched, the ones another channel's
  // record of the same action stands for included (total_events counts
  // those once).
  int64_t records_read = 0;
  std::vector<Count> top_actions, top_harnesses, top_models, top_repositories, top_mcp_servers;
  // The events whose severity is high, and critical, once the findings
  // that cite them raise it (RaiseSeverityByFindings): an event takes the
  // higher of its own severity and its findings'. Unset (and not written)
  // until then.
  std::optional<int64_t> high_events, critical_events;
};

Summary BuildSummary(const EventResult& result);
// Sets the summary's high_events and critical_events from its own high and
// critical counts and `findings` (each as the scan writes one): every event
// a finding of high or critical severity cites, that matches `query` (its
// session ids resolved) and whose own severity is lower, moves up to its
// highest finding's severity. An event cited several times counts once; a
// finding that does not parse is passed over.
void RaiseSeverityByFindings(Summary& summary, const EventQuery& query,
                             const std::vector<std::string_view>& findings);
// The summary route's answer: BuildSummary of every record that matches the
// query (ReadEvents in its unlimited mode), counted as the records are read
// instead of held, so memory stays at the counters whatever the log's size.
Result<Summary> ReadSummary(const fs::path& log_path, EventQuery query);
// Count descending, then name ascending, cut to n.
std::vector<Count> TopCounts(const std::map<std::string, int64_t>& counts, size_t n);

struct DetectionView {
  std::string id, title, description, severity, status, posture, kind, reason, source;
  int64_t test_count = 0;
  std::map<std::string, std::string> taxonomy;
};
struct DetectionsResponse {
  std::vector<DetectionView> rules;
  std::vector<std::string> skipped, invalid;
};
Result<DetectionsResponse> BuildDetections(bool user_mode, std::string_view rules_dir);

// The findings of one session (its exact id), each as the scan writes it,
// from the kept scan as its last Read left it, or from a scan of that
// session when the kept one cannot tell (see detect::SessionScan::Findings).
// A scan that cannot run (no rules, a bad rule file) gives none.
std::vector<std::string> KeptSessionFindings(const detect::SessionScan& scan, bool user_mode,
                                             const fs::path& log_path, std::string_view session);

// The findings answer, encoded as the route serves it (findings keep the
// scan's own record).
struct FindingsResponse {
  std::string json;
};
// "invalid min_severity %q (info|low|medium|high|critical)" before anything
// is read; the scan's errors unchanged (the no-rules error keeps its
// identity); a read failure as "read telemetry PATH: ...".
Result<FindingsResponse> RunScan(bool user_mode, const fs::path& log_path, std::string_view rules_dir,
                                 std::string_view session, std::string_view min_severity);

// RunScan's answer with no session filter from a kept scan brought up to
// date (its Read with `rules_fingerprint`): the same bytes; nullopt when the
// kept scan cannot tell it (see detect::SessionScan::Findings). The
// min_severity error first, then the scan's errors unchanged.
Result<std::optional<FindingsResponse>> KeptScanFindings(detect::SessionScan& scan, const std::string& rules_fingerprint,
                                                        std::string_view min_severity);

// The events to scan, oldest archive first, kept when the session id
// contains the trimmed, lower-cased filter.
Result<std::vector<Event>> ReadScanEvents(const fs::path& log_path, std::string_view session);

// ---- Views kept between calls ----

// A view of one query whose reading state is kept between calls, so that a
// call reads only what the log gained since the last one: the files are
// followed by their device and inode (logread::ReadTracked), each no
// shorter and with the same bytes before where the last call stopped, so a
// rotation reads only the new live log. When the oldest file rotates away,
// the summary and the newest events take its records out themselves (the
// sessions that had some are read again from the other files); where that
// cannot be done, and for the session list and the token report, the pass
// that began with the next file answers, built on a thread of its own once
// the log has all the files a view reads (see detail::FilePasses). Any
// other change reads the whole log again. Each
// answer is the one a full read gives. A query with a session state
// resolves its sessions on every call and reads everything again when they
// changed. One caller at a time.
class LiveSummary {
 public:
  LiveSummary(fs::path log_path, EventQuery query);
  ~LiveSummary();
  LiveSummary(const LiveSummary&) = delete;
  LiveSummary& operator=(const LiveSummary&) = delete;
  // ReadSummary's answer for the log as it is now.
  Result<Summary> Read();
  // The query the last Read answered, its session state resolved to the
  // ids of the sessions in it.
  const EventQuery& ResolvedQuery() const;
  // Whether the last Read went on from the one before.
  bool Resumed() const;
  // The next Read answers the query with its window starting at `since`
  // (zero: no start). A later start than the last one (a start moving on
  // with the clock) keeps what was read: the sessions that held a record it
  // leaves out are taken back and read again from the stretches of the
  // files that hold their records, and the records without a session it
  // leaves out are taken back one by one. An earlier start, no start, or a
  // view that cannot read those sessions again (a file gone, many capture
  // channels) reads everything again.
  void StartAt(const Time& since);
  // Whether the view is kept: it builds, on a thread of its own after a
  // read that finds the most files a view reads, the pass that answers
  // once the oldest file rotates away when it cannot take that file's
  // records out itself, and keeps what it needs to take them out (on by
  // default; a view read once needs neither).
  void KeepNextPass(bool keep);
  // Waits until the next pass being built, if one is, is built: a caller
  // about to rotate the log itself (a test) then knows whether the next
  // Read can go on from it, rather than racing the build.
  void WaitForNextPass() const;
  // Waits until the state being saved beside the log, if one is, is
  // written: a caller about to start another view of the same records (a
  // test) then knows that view finds it, rather than racing the write.
  void WaitForStateSave() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The newest events of one query (ReadEvents), kept between calls as
// LiveSummary is. A query with a cursor or in the unlimited mode is read
// whole on each call. A later start that leaves fewer records than the
// list holds, or ends it with an older record than it let go of, reads
// everything again.
class LiveEvents {
 public:
  LiveEvents(fs::path log_path, EventQuery query);
  ~LiveEvents();
  LiveEvents(const LiveEvents&) = delete;
  LiveEvents& operator=(const LiveEvents&) = delete;
  Result<EventResult> Read();
  bool Resumed() const;
  void StartAt(const Time& since);  // as LiveSummary's
  void WaitForNextPass() const;     // as LiveSummary's

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The session list of one query (ReadSessions), kept between calls as
// LiveSummary is; the findings are the caller's, applied to each answer. A
// session state is applied to the kept rows, so it reads nothing again; a
// share recorded in what was appended reads everything again.
class LiveSessions {
 public:
  LiveSessions(fs::path log_path, EventQuery query);
  ~LiveSessions();
  LiveSessions(const LiveSessions&) = delete;
  LiveSessions& operator=(const LiveSessions&) = delete;
  Result<SessionResult> Read(const std::map<std::string, SessionFindings>* findings = nullptr);
  // Read with the findings asked for only once the log has been read, just
  // before the answer is made, so that the caller can work them out while
  // the log is read; `findings` may give null (no findings).
  Result<SessionResult> ReadWith(const std::function<const std::map<std::string, SessionFindings>*()>& findings);
  bool Resumed() const;
  void StartAt(const Time& since);  // as LiveSummary's
  void KeepNextPass(bool keep);      // as LiveSummary's
  void WaitForNextPass() const;     // as LiveSummary's
  void WaitForStateSave() const;    // as LiveSummary's

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The token report of one query (the token route's), kept between calls as
// LiveSummary is: the usage records read so far wait in a report builder
// that goes on taking those appended, and each answer builds the report
// with its own options, their window's start too (the query's `since` is
// not read: every record up to `until` is). A matched event that `read`
// does not keep counts toward the total events when CountsInReport says so
// for the answer's options. The live log's unfinished last line, as any
// change other than growth, reads the log again.
class LiveTokens {
 public:
  // `options` fixes the report's session scope; its window start is not read.
  LiveTokens(fs::path log_path, EventQuery query, const tokens::AggregateOptions& options, TokenReadOptions read);
  ~LiveTokens();
  LiveTokens(const LiveTokens&) = delete;
  LiveTokens& operator=(const LiveTokens&) = delete;
  // The report as StreamTokenReport into a ReportBuilder made with
  // `options` and finished with them (OtherEvents counted here) gives it.
  Result<tokens::Report> Read(const tokens::AggregateOptions& options);
  // Whether a Read with the options of the last one but for a window from
  // `since` would answer the report the last one did: it answered, the
  // log's files are as it left them (logread::NothingToRead), and no event
  // it counted lies between the two window starts. Reads none of the kept
  // pass, so it does not wait for a state being saved from it.
  bool Unchanged(const Time& since) const;
  bool Resumed() const;
  void WaitForNextPass() const;  // as LiveSummary's

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- JSON answers (compact) ----

// The name a person knows a runtime by ("Claude Code" for claude_code), from
// the runtime catalogue; empty for a harness name it does not know. The
// answers that name harnesses carry it beside them (harness_display_name,
// harness_display_names), their harness members unchanged.
std::string RuntimeDisplayName(std::string_view harness);
std::string EncodeEventRecord(const EventRecord& record);
std::string EncodeEventResult(const EventResult& result);
std::string EncodeSessionResult(const SessionResult& result);
std::string EncodeSessionDetail(const SessionDetail& detail);
std::string EncodeSummary(const Summary& summary);
std::string EncodeDetections(const DetectionsResponse& response);
// RFC 3339 with the fraction's trailing zeros dropped and the offset it was
// written with ("0001-01-01T00:00:00Z" for the zero time); `seconds_only`
// leaves the fraction out.
std::string FormatTime(const Time& t, bool seconds_only = false);

}  // namespace wispen::endpoint::dashboard
