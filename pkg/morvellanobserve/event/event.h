// The shared event library: the normalised `Event` record written one JSON
// object per runtime-log line, its construction, validation and timestamps.
// Used by every producer and reader of events; depends only on lib/ layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/boxed.h"

namespace wispen::morvellanobserve {

// Every record compares member by member; the comparisons are defaulted out of
// line (event_members.cc) so that files including this header do not each
// synthesise them.
//
// Record members are named in snake_case after the record's own member names;
// their JSON keys and omit rules are stated once in each record's `JsonFields`
// (event_json.h), in the order they are written. Members marked "not
// written" are never serialised and never read back from a line.

// "info", "low", "medium", "high" or "critical".
using Severity = std::string;
// "local", "cloud" or "ci"; empty when unknown.
using Origin = std::string;

inline constexpr std::string_view kVendor = "wispen";
inline constexpr std::string_view kProduct = "endpoint-agent";
inline constexpr std::string_view kSchemaVersion = "1.0";
inline constexpr std::string_view kEventKind = "agent_runtime";

// Facts of one command the captured command line would run; filled by the
// rule engine from the shell-command analysis and never serialised.
struct ParsedFileEffect {
  std::string path{};
  std::string op{};
  bool operator==(const ParsedFileEffect&) const;
};
struct ParsedFileRead {
  std::string path{};
  std::string via{};
  bool operator==(const ParsedFileRead&) const;
};
struct ParsedSocketRedirect {
  std::string path{};
  std::string op{};
  bool operator==(const ParsedSocketRedirect&) const;
};
struct ParsedPackageInstall {
  std::string ecosystem{};
  std::string spec{};
  std::string name{};
  std::string version{};
  std::string source{};
  std::string registry{};
  bool operator==(const ParsedPackageInstall&) const;
};
struct ParsedCommand {
  std::string name{};
  std::vector<std::string> argv{};
  std::vector<std::string> argv_raw{};
  std::string args{};
  std::map<std::string, std::string> env{};
  std::vector<ParsedFileEffect> file_effects{};
  std::vector<ParsedFileEffect> file_writes{};
  std::string cwd{};
  std::vector<ParsedFileRead> file_reads{};
  std::vector<std::string> script_sends{};
  std::vector<ParsedSocketRedirect> socket_redirects{};
  std::vector<ParsedPackageInstall> package_installs{};
  int64_t pipeline = 0;
  int64_t stage = 0;
  std::vector<int64_t> earlier_stages;
  std::vector<int64_t> later_stages;
  bool nested = false;
  bool runs_read = false;
  std::string span{};
  bool operator==(const ParsedCommand&) const;
};

// What happened.
struct EventInfo {
  std::string id{};      // name-based id; the writer stamps one when empty
  std::string kind{};    // always "agent_runtime"
  std::string action{};  // object.event words such as "tool.invoked"
  std::string category{};
  std::string fidelity{};  // "observed" or "inferred"
  bool operator==(const EventInfo&) const;
};

// The machine.
struct EndpointInfo {
  std::string hostname{};
  std::string os{};  // "windows", "darwin", "linux"
  std::string agent_version{};
  bool operator==(const EndpointInfo&) const;
};

// The operating-system account.
struct UserInfo {
  std::string name{};
  std::string uid{};
  bool operator==(const UserInfo&) const;
};

// The agent runtime the event is about.
struct HarnessInfo {
  std::string name;  // canonical harness id (NormalizeHarnessName)
  // Rarely set: held out of line to keep every event small.
  BoxedText version{};
  BoxedText executable_path{};
  BoxedText config_path{};
  BoxedText profile{};
  std::string collection_method{};  // "hook", "otlp", "plugin", "poll", "gateway" or "proxy"
  bool operator==(const HarnessInfo&) const;
};

// The kind of failure of a failed call or session.
struct ErrorInfo {
  std::string type{};
  bool operator==(const ErrorInfo&) const;
};

// The CI or cloud run the agent ran in.
struct RunInfo {
  std::string provider{};
  std::string run_id{};
  std::string run_attempt{};
  std::string workflow{};
  std::string job{};
  std::string event_name{};
  std::string commit{};
  std::string repository{};
  std::string branch{};
  std::string pr{};
  std::string pr_number{};
  std::string actor{};
  bool ephemeral = false;
  bool operator==(const RunInfo&) const;
};

// The agent session.
struct SessionInfo {
  std::string id{};
  std::string working_directory{};
  bool operator==(const SessionInfo&) const;
};

// The session this one continues.
struct HandoffInfo {
  std::string source_harness{};
  std::string source_session_id{};
  bool operator==(const HandoffInfo&) const;
};

// Sharing of the session to the cloud.
struct ShareInfo {
  std::string visibility{};
  bool operator==(const ShareInfo&) const;
};

// Trace and span the event belongs to.
struct TraceInfo {
  std::string id{};
  std::string span_id{};
  std::string parent_span_id{};
  bool operator==(const TraceInfo&) const;
};

struct JSONRPCRequestInfo {
  std::string id{};
  bool operator==(const JSONRPCRequestInfo&) const;
};

struct JSONRPCProtocolInfo {
  std::string version{};
  bool operator==(const JSONRPCProtocolInfo&) const;
};

// JSON-RPC request facts (MCP traffic).
struct JSONRPCInfo {
  std::optional<JSONRPCRequestInfo> request{};
  std::optional<JSONRPCProtocolInfo> protocol{};
  bool operator==(const JSONRPCInfo&) const;
};

struct NetworkProtocolInfo {
  std::string name{};
  std::string version{};
  bool operator==(const NetworkProtocolInfo&) const;
};

// Network protocol and transport.
struct NetworkInfo {
  std::optional<NetworkProtocolInfo> protocol{};
  std::string transport{};
  bool operator==(const NetworkInfo&) const;
};

struct RPCResponseInfo {
  std::string status_code{};
  bool operator==(const RPCResponseInfo&) const;
};

// RPC response status.
struct RPCInfo {
  std::optional<RPCResponseInfo> response{};
  bool operator==(const RPCInfo&) const;
};

// The remote server called.
struct ServerInfo {
  std::string address{};
  std::optional<int64_t> port;
  bool operator==(const ServerInfo&) const;
};

// The calling client.
struct ClientInfo {
  std::string address{};
  bool operator==(const ClientInfo&) const;
};

// The tool the agent invoked.
struct ToolInfo {
  std::string name{};
  std::string command{};
  std::string path{};
  std::string
      argument{};  // tells calls of one tool apart; part of the duplicate key; hidden from rules
  bool operator==(const ToolInfo&) const;
};

// The file read, created or modified.
struct FileInfo {
  std::string path{};
  std::string operation{};  // "read", "create" or "modify"
  std::string language{};
  std::string diff_hash{};
  int64_t diff_bytes = 0;
  std::string diff{};
  bool operator==(const FileInfo&) const;
};

// The shell command run.
struct CommandInfo {
  std::string command{};
  std::optional<int64_t> exit_code;  // absent is left out; 0 is written
  int64_t duration_ms = 0;
  std::string output{};
  std::vector<ParsedCommand>
      parsed_commands{};           // Not written: filled by the rule engine from shell analysis
  bool parsed_incomplete = false;  // not written.
  bool operator==(const CommandInfo&) const;
};

struct MCPMethodInfo {
  std::string name{};
  bool operator==(const MCPMethodInfo&) const;
};

struct MCPProtocolInfo {
  std::string version{};
  bool operator==(const MCPProtocolInfo&) const;
};

struct MCPResourceInfo {
  std::string uri{};
  bool operator==(const MCPResourceInfo&) const;
};

struct MCPSessionInfo {
  std::string id{};
  bool operator==(const MCPSessionInfo&) const;
};

// The MCP server and tool.
struct MCPInfo {
  std::string server{};
  std::string tool{};
  std::optional<MCPMethodInfo> method{};
  std::optional<MCPProtocolInfo> protocol{};
  std::optional<MCPResourceInfo> resource{};
  std::optional<MCPSessionInfo> session{};
  bool operator==(const MCPInfo&) const;
};

// A permission request and its answer.
struct ApprovalInfo {
  bool required = false;
  std::string decision{};
  std::string reason{};
  bool operator==(const ApprovalInfo&) const;
};

// A policy decision applied to the action.
struct PolicyInfo {
  std::string id{};
  std::string name{};
  std::string decision{};
  std::string enforcement{};
  std::string reason{};
  bool operator==(const PolicyInfo&) const;
};

// The user prompt.
struct PromptInfo {
  std::string id{};
  std::string text{};
  bool operator==(const PromptInfo&) const;
};

// The outcome of an agent turn.
struct TurnInfo {
  std::string status{};
  bool operator==(const TurnInfo&) const;
};

struct SkillRefInfo {
  std::string skill_name{};
  std::string skill_name_hash{};
  bool operator==(const SkillRefInfo&) const;
};

// Context the runtime put in front of the model.
struct SystemContextInfo {
  std::string kind{};  // "skill", "attached_file", "skill_listing"
  std::string source{};
  std::vector<SkillRefInfo> skills{};
  bool operator==(const SystemContextInfo&) const;
};

// An excerpt kept around a threat-rule pattern hit.
struct ContentExcerpt {
  std::string field{};
  int64_t offset = 0;
  std::string text{};
  bool folded = false;
  bool operator==(const ContentExcerpt&) const;
};

// How the excerpts were found.
struct ExcerptScanInfo {
  std::string plan{};
  int64_t scanned = 0;
  bool complete = false;
  int64_t candidates = 0;
  bool operator==(const ExcerptScanInfo&) const;
};

// How much of a long text the event keeps.
struct ContentInfo {
  std::string retention{};  // "full", "metadata" or "redacted"
  bool included = false;
  bool redacted = false;
  bool truncated = false;
  std::string hash{};
  int64_t bytes = 0;
  std::vector<ContentExcerpt> excerpts{};
  std::optional<ExcerptScanInfo> excerpt_scan{};
  std::optional<std::pair<std::string, std::string>>
      redaction{};  // Not written: the unredacted text and its redacted form, kept in memory for
                    // long texts
  bool operator==(const ContentInfo&) const;
};

// Where the endpoint sends events.
struct DestinationInfo {
  std::string type{};
  std::string mode{};
  std::string status{};
  bool operator==(const DestinationInfo&) const;
};

// A component's health.
struct HealthInfo {
  std::string component{};
  std::string status{};
  std::string reason{};
  bool operator==(const HealthInfo&) const;
};

// The client program driving the runtime.
struct UserAgentInfo {
  std::string name{};
  std::string version{};
  bool operator==(const UserAgentInfo&) const;
};

struct VCSRefHeadInfo {
  std::string revision{};
  std::string name{};
  std::string type{};
  bool operator==(const VCSRefHeadInfo&) const;
};

struct VCSRefInfo {
  std::optional<VCSRefHeadInfo> head{};
  bool operator==(const VCSRefInfo&) const;
};

struct VCSRepositoryURLInfo {
  std::string full{};
  bool operator==(const VCSRepositoryURLInfo&) const;
};

struct VCSRepositoryInfo {
  std::optional<VCSRepositoryURLInfo> url{};
  bool operator==(const VCSRepositoryInfo&) const;
};

struct VCSAttributionInfo {
  std::string method{};
  int64_t changed_files = 0;
  int64_t matched_files = 0;
  bool operator==(const VCSAttributionInfo&) const;
};

// Timing of a git hook run.
struct VCSHookInfo {
  std::string name{};
  std::string phase{};
  int64_t budget_ms = 0;
  int64_t elapsed_ms = 0;
  int64_t phase_elapsed_ms = 0;
  int64_t git_spawns = 0;
  bool cut_short = false;
  bool operator==(const VCSHookInfo&) const;
};

// Version-control facts (commit linking).
struct VCSInfo {
  std::optional<VCSRefInfo> ref{};
  std::optional<VCSRepositoryInfo> repository{};
  std::optional<VCSAttributionInfo> attribution{};
  std::optional<VCSHookInfo> hook{};
  bool operator==(const VCSInfo&) const;
};

struct GenAIAgentInfo {
  std::string description{};
  std::string id{};
  std::string name{};
  std::string version{};
  bool operator==(const GenAIAgentInfo&) const;
};

struct GenAIContextInfo {
  std::optional<int64_t> used_tokens;
  std::optional<int64_t> limit_tokens;
  bool operator==(const GenAIContextInfo&) const;
};

struct GenAIConversationInfo {
  std::string id{};
  bool operator==(const GenAIConversationInfo&) const;
};

struct GenAIDataSourceInfo {
  std::string id{};
  bool operator==(const GenAIDataSourceInfo&) const;
};

struct GenAIEmbeddingsInfo {
  std::optional<int64_t> dimension_count;
  bool operator==(const GenAIEmbeddingsInfo&) const;
};

struct GenAIEvaluationScoreInfo {
  std::string label{};
  std::optional<double> value{};
  bool operator==(const GenAIEvaluationScoreInfo&) const;
};

struct GenAIEvaluationInfo {
  std::string explanation{};
  std::string name{};
  std::optional<GenAIEvaluationScoreInfo> score{};
  bool operator==(const GenAIEvaluationInfo&) const;
};

struct GenAIInputInfo {
  json::Value messages{};
  bool operator==(const GenAIInputInfo&) const;
};

struct GenAIOperationInfo {
  std::string name{};  // "execute_tool" for tool calls
  bool operator==(const GenAIOperationInfo&) const;
};

struct GenAIOutputInfo {
  json::Value messages{};
  std::string type{};
  bool operator==(const GenAIOutputInfo&) const;
};

struct GenAIPromptInfo {
  std::string name{};
  bool operator==(const GenAIPromptInfo&) const;
};

struct GenAIProviderInfo {
  std::string name{};
  bool operator==(const GenAIProviderInfo&) const;
};

struct GenAIRequestInfo {
  std::optional<int64_t> choice_count;
  std::vector<std::string> encoding_formats{};
  std::optional<double> frequency_penalty{};
  std::optional<int64_t> max_tokens;
  std::string model{};
  std::optional<double> presence_penalty{};
  std::optional<int64_t> seed;
  std::vector<std::string> stop_sequences{};
  std::optional<bool> stream{};
  std::optional<double> temperature{};
  std::optional<double> top_k{};
  std::optional<double> top_p{};
  bool operator==(const GenAIRequestInfo&) const;
};

struct GenAIResponseInfo {
  std::vector<std::string> finish_reasons{};
  std::string id{};
  std::string model{};
  std::optional<double> time_to_first_chunk{};  // seconds
  bool operator==(const GenAIResponseInfo&) const;
};

struct GenAIRetrievalInfo {
  json::Value documents{};
  std::string query_text{};
  bool operator==(const GenAIRetrievalInfo&) const;
};

struct GenAITokenInfo {
  std::string type{};
  bool operator==(const GenAITokenInfo&) const;
};

struct GenAIToolCallInfo {
  json::Value arguments{};
  std::string id{};  // pairs an invocation with its result
  json::Value result{};
  std::string result_text{};     // Not written: the result's plain text, for rules
  std::string arguments_text{};  // Not written: the arguments' plain text, for rules
  bool operator==(const GenAIToolCallInfo&) const;
};

struct GenAIToolInfo {
  Boxed<GenAIToolCallInfo> call{};
  json::Value definitions{};
  std::string description{};
  std::string name{};
  std::string type{};
  bool operator==(const GenAIToolInfo&) const;
};

struct GenAIUsageCacheCreationInfo {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> ephemeral_1h_input_tokens;

  // The one-hour cache-write count clamped into the total: 0 when absent;
  // otherwise the smaller of total (0 when absent) and one-hour count when
  // both are at least 0, else 0.
  int64_t OneHourInputTokens() const;
  // Growth since `earlier` (null counts as all zero) for cumulative usage:
  // each present count minus the earlier one, raised to 0; the one-hour
  // figure is then clamped into the new input figure.
  GenAIUsageCacheCreationInfo Minus(const GenAIUsageCacheCreationInfo* earlier) const;
  bool operator==(const GenAIUsageCacheCreationInfo&) const;
};

struct GenAIUsageCacheReadInfo {
  std::optional<int64_t> input_tokens;
  bool operator==(const GenAIUsageCacheReadInfo&) const;
};

struct GenAIUsageReasoningInfo {
  std::optional<int64_t> output_tokens;
  bool operator==(const GenAIUsageReasoningInfo&) const;
};

struct GenAIUsageInfo {
  std::optional<GenAIUsageCacheCreationInfo> cache_creation{};
  std::optional<GenAIUsageCacheReadInfo> cache_read{};
  std::optional<double> cost_usd{};  // US dollars
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<GenAIUsageReasoningInfo> reasoning{};
  bool operator==(const GenAIUsageInfo&) const;
};

struct GenAIWorkflowInfo {
  std::string name{};
  bool operator==(const GenAIWorkflowInfo&) const;
};

// Model, usage, messages and tool-call facts.
struct GenAIInfo {
  Boxed<GenAIAgentInfo> agent{};
  Boxed<GenAIContextInfo> context{};
  Boxed<GenAIConversationInfo> conversation{};
  Boxed<GenAIDataSourceInfo> data_source{};
  Boxed<GenAIEmbeddingsInfo> embeddings{};
  Boxed<GenAIEvaluationInfo> evaluation{};
  Boxed<GenAIInputInfo> input{};
  Boxed<GenAIOperationInfo> operation{};
  Boxed<GenAIOutputInfo> output{};
  Boxed<GenAIPromptInfo> prompt{};
  Boxed<GenAIProviderInfo> provider{};
  Boxed<GenAIRequestInfo> request{};
  Boxed<GenAIResponseInfo> response{};
  Boxed<GenAIRetrievalInfo> retrieval{};
  json::Value system_instructions{};
  std::string system_instructions_text{};  // Not written: derived for rules
  Boxed<GenAITokenInfo> token{};
  Boxed<GenAIToolInfo> tool{};
  Boxed<GenAIUsageInfo> usage{};
  Boxed<GenAIWorkflowInfo> workflow{};
  bool operator==(const GenAIInfo&) const;
};

// The list members a decoded line held as empty lists, by their JSON path
// ("gen_ai.response.finish_reasons"), so that a rule can tell a present empty
// list from an absent one. Filled only by UnmarshalEvent; never written (the
// writer leaves empty lists out) and no part of an event's equality.
class PresentLists {
 public:
  // True when the line held the list at `path` and it was empty.
  bool Has(std::string_view path) const;
  bool empty() const { return !paths_ || paths_->empty(); }
  // Marks the list at `path` present and empty, or not.
  void Set(std::string_view path, bool present);
  // Forgets every path below `prefix` (a record set to null).
  void ClearBelow(std::string_view prefix);
  bool operator==(const PresentLists&) const { return true; }

 private:
  Boxed<std::vector<std::string>> paths_;  // sorted; none for most events
};

// The one normalised record: one JSON object per runtime-log line.
struct Event {
  // Copies, moves and the destructor are defined once, in event_members.cc:
  // each is several kilobytes of code over the members below, which every
  // optimised file that copies, moves or destroys an event built again.
  Event() = default;
  Event(const Event& other);
  Event(Event&& other) noexcept;
  Event& operator=(const Event& other);
  Event& operator=(Event&& other) noexcept;
  ~Event();

  std::string timestamp{};       // FormatTimestamp form
  uint64_t sequence = 0;         // order number within a run; 0 when none
  std::string vendor{};          // always "wispen"
  std::string product{};         // always "endpoint-agent"
  std::string schema_version{};  // always "1.0"
  EventInfo event{};
  Severity severity{};
  EndpointInfo endpoint{};
  UserInfo user{};
  HarnessInfo harness{};
  Origin origin{};  // "local", "cloud" or "ci"
  Boxed<ErrorInfo> error{};
  Boxed<RunInfo> run{};
  Boxed<SessionInfo> session{};
  Boxed<HandoffInfo> handoff{};
  Boxed<ShareInfo> share{};
  Boxed<TraceInfo> trace{};
  Boxed<JSONRPCInfo> jsonrpc{};
  Boxed<NetworkInfo> network{};
  Boxed<RPCInfo> rpc{};
  Boxed<ServerInfo> server{};
  Boxed<ClientInfo> client{};
  Boxed<ToolInfo> tool{};
  Boxed<FileInfo> file{};
  Boxed<CommandInfo> command{};
  Boxed<MCPInfo> mcp{};
  Boxed<ApprovalInfo> approval{};
  Boxed<PolicyInfo> policy{};
  Boxed<PromptInfo> prompt{};
  Boxed<TurnInfo> turn{};
  Boxed<SystemContextInfo> system_context{};
  Boxed<ContentInfo> content{};
  Boxed<DestinationInfo> destination{};
  Boxed<HealthInfo> health{};
  Boxed<UserAgentInfo> user_agent{};
  Boxed<VCSInfo> vcs{};
  Boxed<GenAIInfo> gen_ai{};
  std::string model;  // lower-cased, without provider prefix (SplitModelProvider)
  std::string repository{};
  std::string branch{};
  std::string message{};                     // short human-readable summary
  std::map<std::string, json::Value> raw{};  // runtime-specific attributes; keys in byte order
  bool truncated = false;                    // a member was cut so the line fits the cap
  bool written = false;  // Not written: set only when decoded from a line a writer already produced
  PresentLists present_lists{};  // Not written: the empty lists the decoded line held
  bool operator==(const Event&) const;
};

// The boxed sub-records of Event. Their boxes' copies and destructors are
// instantiated once, in event_members.cc: a file that copies or destroys an
// event calls those rather than building every sub-record's copy and
// destructor itself.
#define WISPEN_EVENT_BOXED_RECORDS(X) \
  X(GenAIToolCallInfo) \
  X(GenAIAgentInfo) \
  X(GenAIContextInfo) \
  X(GenAIConversationInfo) \
  X(GenAIDataSourceInfo) \
  X(GenAIEmbeddingsInfo) \
  X(GenAIEvaluationInfo) \
  X(GenAIInputInfo) \
  X(GenAIOperationInfo) \
  X(GenAIOutputInfo) \
  X(GenAIPromptInfo) \
  X(GenAIProviderInfo) \
  X(GenAIRequestInfo) \
  X(GenAIResponseInfo) \
  X(GenAIRetrievalInfo) \
  X(GenAITokenInfo) \
  X(GenAIToolInfo) \
  X(GenAIUsageInfo) \
  X(GenAIWorkflowInfo) \
  X(ErrorInfo) \
  X(RunInfo) \
  X(SessionInfo) \
  X(HandoffInfo) \
  X(ShareInfo) \
  X(TraceInfo) \
  X(JSONRPCInfo) \
  X(NetworkInfo) \
  X(RPCInfo) \
  X(ServerInfo) \
  X(ClientInfo) \
  X(ToolInfo) \
  X(FileInfo) \
  X(CommandInfo) \
  X(MCPInfo) \
  X(ApprovalInfo) \
  X(PolicyInfo) \
  X(PromptInfo) \
  X(TurnInfo) \
  X(SystemContextInfo) \
  X(ContentInfo) \
  X(DestinationInfo) \
  X(HealthInfo) \
  X(UserAgentInfo) \
  X(VCSInfo) \
  X(GenAIInfo)
WISPEN_EVENT_BOXED_RECORDS(WISPEN_BOXED_EXTERN)

// The event as one compact JSON line (no newline) in the record's member
// order, free-form objects with keys in byte order.
std::string MarshalEvent(const Event& event);

// Decodes one JSON object into an event. Unknown keys are ignored, missing
// members stay empty, keys match exactly first and then ignoring case. Fails
// on a syntax error, trailing data, or a member of the wrong type.
Result<Event> UnmarshalEvent(std::string_view line);

// A point in time as read from a timestamp text: the instant (seconds and
// nanoseconds since 1970 in UTC) and the offset east of UTC it was written
// with. The zero time is 0001-01-01T00:00:00Z.
struct Time {
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The instant on the system clock (clamped to its range).
  std::chrono::system_clock::time_point ToTimePoint() const;
  static Time FromTimePoint(std::chrono::system_clock::time_point t);
  bool operator==(const Time&) const;
};

// True when `a` and `b` are at most `window_nanos` apart, in either order.
bool WithinNanos(const Time& a, const Time& b, int64_t window_nanos);

// The time in UTC as year-month-dayThour:minute:second, a point, exactly nine
// fraction digits and "Z" (2026-03-01T08:05:09.120000000Z).
std::string DefaultFormatTimestamp(std::chrono::system_clock::time_point t);
// Reads RFC 3339 text with an optional fraction and "Z" or a numeric offset,
// keeping the offset. Fails (and gives no time) on anything else.
Result<Time> DefaultParseTimestamp(std::string_view text);

// Builds an event: the fixed vendor, product, schema version and kind, this
// machine's os and host name, the account from USER (or USERNAME when USER is
// empty) and UID, the current time from `sys::Now`, and the arguments as
// given ("info" when `severity` is empty). Nothing is trimmed or checked.
Event DefaultNewEvent(std::string action, std::string category, Severity severity,
                      HarnessInfo harness, std::string agent_version, std::string message,
                      Origin origin, std::optional<RunInfo> run, std::string fidelity);

// Replaceable entry points used by collectors and commands; tests swap them.
// `NewEvent` itself always uses `DefaultFormatTimestamp`. Defined in
// event_members.cc, initialised to the Default functions above.
extern std::function<Event(std::string, std::string, Severity, HarnessInfo, std::string,
                           std::string, Origin, std::optional<RunInfo>, std::string)>
    NewEvent;
extern std::function<std::string(std::chrono::system_clock::time_point)> FormatTimestamp;
extern std::function<Result<Time>(std::string_view)> ParseTimestamp;

// The first rule the event breaks, as a plain error with that rule's fixed
// message; nothing when it is valid. Comparisons are exact and nothing is
// trimmed.
Status Validate(const Event& event);
// Empty, "hook", "otlp", "plugin", "poll", "gateway" or "proxy".
bool ValidCollectionMethod(std::string_view method);
// Empty, "observed" or "inferred".
bool ValidFidelity(std::string_view fidelity);

struct ModelProvider {
  std::string model{};
  std::string provider{};
};
// Trims and lower-cases `text`, then splits at its last "/" when that is
// neither the first nor the last character: "openrouter/openai/gpt-5" gives
// model "gpt-5" and provider "openrouter/openai". Otherwise the whole text is
// the model and the provider is empty.
ModelProvider SplitModelProvider(std::string_view text);

}  // namespace wispen::morvellanobserve
