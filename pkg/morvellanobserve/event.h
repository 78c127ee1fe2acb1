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
#include <tuple>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"

namespace wispen::morvellanobserve {

// Record members are named in snake_case after the record's own member names;
// their JSON keys and omit rules are stated once in each `JsonFields`, in the
// order they are written. Members marked "not written" are never serialised
// and never read back from a line.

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
  bool operator==(const ParsedFileEffect&) const = default;
};
struct ParsedFileRead {
  std::string path{};
  std::string via{};
  bool operator==(const ParsedFileRead&) const = default;
};
struct ParsedSocketRedirect {
  std::string path{};
  std::string op{};
  bool operator==(const ParsedSocketRedirect&) const = default;
};
struct ParsedPackageInstall {
  std::string ecosystem{};
  std::string spec{};
  std::string name{};
  std::string version{};
  std::string source{};
  std::string registry{};
  bool operator==(const ParsedPackageInstall&) const = default;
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
  bool operator==(const ParsedCommand&) const = default;
};

// What happened.
struct EventInfo {
  std::string id{};      // name-based id; the writer stamps one when empty
  std::string kind{};    // always "agent_runtime"
  std::string action{};  // object.event words such as "tool.invoked"
  std::string category{};
  std::string fidelity{};  // "observed" or "inferred"
  bool operator==(const EventInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<EventInfo>) {
  return std::tuple{json::Field{"id", &EventInfo::id, json::kOmitEmpty},
                    json::Field{"kind", &EventInfo::kind},
                    json::Field{"action", &EventInfo::action},
                    json::Field{"category", &EventInfo::category, json::kOmitEmpty},
                    json::Field{"fidelity", &EventInfo::fidelity, json::kOmitEmpty}};
}

// The machine.
struct EndpointInfo {
  std::string hostname{};
  std::string os{};  // "windows", "darwin", "linux"
  std::string agent_version{};
  bool operator==(const EndpointInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<EndpointInfo>) {
  return std::tuple{json::Field{"hostname", &EndpointInfo::hostname, json::kOmitEmpty},
                    json::Field{"os", &EndpointInfo::os},
                    json::Field{"agent_version", &EndpointInfo::agent_version, json::kOmitEmpty}};
}

// The operating-system account.
struct UserInfo {
  std::string name{};
  std::string uid{};
  bool operator==(const UserInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<UserInfo>) {
  return std::tuple{json::Field{"name", &UserInfo::name, json::kOmitEmpty},
                    json::Field{"uid", &UserInfo::uid, json::kOmitEmpty}};
}

// The agent runtime the event is about.
struct HarnessInfo {
  std::string name;  // canonical harness id (NormalizeHarnessName)
  std::string version{};
  std::string executable_path{};
  std::string config_path{};
  std::string profile{};
  std::string collection_method{};  // "hook", "otlp", "plugin", "poll", "gateway" or "proxy"
  bool operator==(const HarnessInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<HarnessInfo>) {
  return std::tuple{
      json::Field{"name", &HarnessInfo::name},
      json::Field{"version", &HarnessInfo::version, json::kOmitEmpty},
      json::Field{"executable_path", &HarnessInfo::executable_path, json::kOmitEmpty},
      json::Field{"config_path", &HarnessInfo::config_path, json::kOmitEmpty},
      json::Field{"profile", &HarnessInfo::profile, json::kOmitEmpty},
      json::Field{"collection_method", &HarnessInfo::collection_method, json::kOmitEmpty}};
}

// The kind of failure of a failed call or session.
struct ErrorInfo {
  std::string type{};
  bool operator==(const ErrorInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ErrorInfo>) {
  return std::tuple{json::Field{"type", &ErrorInfo::type, json::kOmitEmpty}};
}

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
  bool operator==(const RunInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<RunInfo>) {
  return std::tuple{json::Field{"provider", &RunInfo::provider, json::kOmitEmpty},
                    json::Field{"run_id", &RunInfo::run_id, json::kOmitEmpty},
                    json::Field{"run_attempt", &RunInfo::run_attempt, json::kOmitEmpty},
                    json::Field{"workflow", &RunInfo::workflow, json::kOmitEmpty},
                    json::Field{"job", &RunInfo::job, json::kOmitEmpty},
                    json::Field{"event_name", &RunInfo::event_name, json::kOmitEmpty},
                    json::Field{"commit", &RunInfo::commit, json::kOmitEmpty},
                    json::Field{"repository", &RunInfo::repository, json::kOmitEmpty},
                    json::Field{"branch", &RunInfo::branch, json::kOmitEmpty},
                    json::Field{"pr", &RunInfo::pr, json::kOmitEmpty},
                    json::Field{"pr_number", &RunInfo::pr_number, json::kOmitEmpty},
                    json::Field{"actor", &RunInfo::actor, json::kOmitEmpty},
                    json::Field{"ephemeral", &RunInfo::ephemeral, json::kOmitEmpty}};
}

// The agent session.
struct SessionInfo {
  std::string id{};
  std::string working_directory{};
  bool operator==(const SessionInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<SessionInfo>) {
  return std::tuple{
      json::Field{"id", &SessionInfo::id, json::kOmitEmpty},
      json::Field{"working_directory", &SessionInfo::working_directory, json::kOmitEmpty}};
}

// The session this one continues.
struct HandoffInfo {
  std::string source_harness{};
  std::string source_session_id{};
  bool operator==(const HandoffInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<HandoffInfo>) {
  return std::tuple{
      json::Field{"source_harness", &HandoffInfo::source_harness, json::kOmitEmpty},
      json::Field{"source_session_id", &HandoffInfo::source_session_id, json::kOmitEmpty}};
}

// Sharing of the session to the cloud.
struct ShareInfo {
  std::string visibility{};
  bool operator==(const ShareInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ShareInfo>) {
  return std::tuple{json::Field{"visibility", &ShareInfo::visibility, json::kOmitEmpty}};
}

// Trace and span the event belongs to.
struct TraceInfo {
  std::string id{};
  std::string span_id{};
  std::string parent_span_id{};
  bool operator==(const TraceInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<TraceInfo>) {
  return std::tuple{json::Field{"id", &TraceInfo::id, json::kOmitEmpty},
                    json::Field{"span_id", &TraceInfo::span_id, json::kOmitEmpty},
                    json::Field{"parent_span_id", &TraceInfo::parent_span_id, json::kOmitEmpty}};
}

struct JSONRPCRequestInfo {
  std::string id{};
  bool operator==(const JSONRPCRequestInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<JSONRPCRequestInfo>) {
  return std::tuple{json::Field{"id", &JSONRPCRequestInfo::id, json::kOmitEmpty}};
}

struct JSONRPCProtocolInfo {
  std::string version{};
  bool operator==(const JSONRPCProtocolInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<JSONRPCProtocolInfo>) {
  return std::tuple{json::Field{"version", &JSONRPCProtocolInfo::version, json::kOmitEmpty}};
}

// JSON-RPC request facts (MCP traffic).
struct JSONRPCInfo {
  std::optional<JSONRPCRequestInfo> request{};
  std::optional<JSONRPCProtocolInfo> protocol{};
  bool operator==(const JSONRPCInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<JSONRPCInfo>) {
  return std::tuple{json::Field{"request", &JSONRPCInfo::request, json::kOmitEmpty},
                    json::Field{"protocol", &JSONRPCInfo::protocol, json::kOmitEmpty}};
}

struct NetworkProtocolInfo {
  std::string name{};
  std::string version{};
  bool operator==(const NetworkProtocolInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<NetworkProtocolInfo>) {
  return std::tuple{json::Field{"name", &NetworkProtocolInfo::name, json::kOmitEmpty},
                    json::Field{"version", &NetworkProtocolInfo::version, json::kOmitEmpty}};
}

// Network protocol and transport.
struct NetworkInfo {
  std::optional<NetworkProtocolInfo> protocol{};
  std::string transport{};
  bool operator==(const NetworkInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<NetworkInfo>) {
  return std::tuple{json::Field{"protocol", &NetworkInfo::protocol, json::kOmitEmpty},
                    json::Field{"transport", &NetworkInfo::transport, json::kOmitEmpty}};
}

struct RPCResponseInfo {
  std::string status_code{};
  bool operator==(const RPCResponseInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<RPCResponseInfo>) {
  return std::tuple{json::Field{"status_code", &RPCResponseInfo::status_code, json::kOmitEmpty}};
}

// RPC response status.
struct RPCInfo {
  std::optional<RPCResponseInfo> response{};
  bool operator==(const RPCInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<RPCInfo>) {
  return std::tuple{json::Field{"response", &RPCInfo::response, json::kOmitEmpty}};
}

// The remote server called.
struct ServerInfo {
  std::string address{};
  std::optional<int64_t> port;
  bool operator==(const ServerInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ServerInfo>) {
  return std::tuple{json::Field{"address", &ServerInfo::address, json::kOmitEmpty},
                    json::Field{"port", &ServerInfo::port, json::kOmitEmpty}};
}

// The calling client.
struct ClientInfo {
  std::string address{};
  bool operator==(const ClientInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ClientInfo>) {
  return std::tuple{json::Field{"address", &ClientInfo::address, json::kOmitEmpty}};
}

// The tool the agent invoked.
struct ToolInfo {
  std::string name{};
  std::string command{};
  std::string path{};
  std::string
      argument{};  // tells calls of one tool apart; part of the duplicate key; hidden from rules
  bool operator==(const ToolInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ToolInfo>) {
  return std::tuple{json::Field{"name", &ToolInfo::name, json::kOmitEmpty},
                    json::Field{"command", &ToolInfo::command, json::kOmitEmpty},
                    json::Field{"path", &ToolInfo::path, json::kOmitEmpty},
                    json::Field{"argument", &ToolInfo::argument, json::kOmitEmpty}};
}

// The file read, created or modified.
struct FileInfo {
  std::string path{};
  std::string operation{};  // "read", "create" or "modify"
  std::string language{};
  std::string diff_hash{};
  int64_t diff_bytes = 0;
  std::string diff{};
  bool operator==(const FileInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<FileInfo>) {
  return std::tuple{json::Field{"path", &FileInfo::path, json::kOmitEmpty},
                    json::Field{"operation", &FileInfo::operation, json::kOmitEmpty},
                    json::Field{"language", &FileInfo::language, json::kOmitEmpty},
                    json::Field{"diff_hash", &FileInfo::diff_hash, json::kOmitEmpty},
                    json::Field{"diff_bytes", &FileInfo::diff_bytes, json::kOmitEmpty},
                    json::Field{"diff", &FileInfo::diff, json::kOmitEmpty}};
}

// The shell command run.
struct CommandInfo {
  std::string command{};
  std::optional<int64_t> exit_code;  // absent is left out; 0 is written
  int64_t duration_ms = 0;
  std::string output{};
  std::vector<ParsedCommand>
      parsed_commands{};           // Not written: filled by the rule engine from shell analysis
  bool parsed_incomplete = false;  // not written.
  bool operator==(const CommandInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<CommandInfo>) {
  return std::tuple{json::Field{"command", &CommandInfo::command, json::kOmitEmpty},
                    json::Field{"exit_code", &CommandInfo::exit_code, json::kOmitEmpty},
                    json::Field{"duration_ms", &CommandInfo::duration_ms, json::kOmitEmpty},
                    json::Field{"output", &CommandInfo::output, json::kOmitEmpty}};
}

struct MCPMethodInfo {
  std::string name{};
  bool operator==(const MCPMethodInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<MCPMethodInfo>) {
  return std::tuple{json::Field{"name", &MCPMethodInfo::name, json::kOmitEmpty}};
}

struct MCPProtocolInfo {
  std::string version{};
  bool operator==(const MCPProtocolInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<MCPProtocolInfo>) {
  return std::tuple{json::Field{"version", &MCPProtocolInfo::version, json::kOmitEmpty}};
}

struct MCPResourceInfo {
  std::string uri{};
  bool operator==(const MCPResourceInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<MCPResourceInfo>) {
  return std::tuple{json::Field{"uri", &MCPResourceInfo::uri, json::kOmitEmpty}};
}

struct MCPSessionInfo {
  std::string id{};
  bool operator==(const MCPSessionInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<MCPSessionInfo>) {
  return std::tuple{json::Field{"id", &MCPSessionInfo::id, json::kOmitEmpty}};
}

// The MCP server and tool.
struct MCPInfo {
  std::string server{};
  std::string tool{};
  std::optional<MCPMethodInfo> method{};
  std::optional<MCPProtocolInfo> protocol{};
  std::optional<MCPResourceInfo> resource{};
  std::optional<MCPSessionInfo> session{};
  bool operator==(const MCPInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<MCPInfo>) {
  return std::tuple{json::Field{"server", &MCPInfo::server, json::kOmitEmpty},
                    json::Field{"tool", &MCPInfo::tool, json::kOmitEmpty},
                    json::Field{"method", &MCPInfo::method, json::kOmitEmpty},
                    json::Field{"protocol", &MCPInfo::protocol, json::kOmitEmpty},
                    json::Field{"resource", &MCPInfo::resource, json::kOmitEmpty},
                    json::Field{"session", &MCPInfo::session, json::kOmitEmpty}};
}

// A permission request and its answer.
struct ApprovalInfo {
  bool required = false;
  std::string decision{};
  std::string reason{};
  bool operator==(const ApprovalInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ApprovalInfo>) {
  return std::tuple{json::Field{"required", &ApprovalInfo::required, json::kOmitEmpty},
                    json::Field{"decision", &ApprovalInfo::decision, json::kOmitEmpty},
                    json::Field{"reason", &ApprovalInfo::reason, json::kOmitEmpty}};
}

// A policy decision applied to the action.
struct PolicyInfo {
  std::string id{};
  std::string name{};
  std::string decision{};
  std::string enforcement{};
  std::string reason{};
  bool operator==(const PolicyInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<PolicyInfo>) {
  return std::tuple{json::Field{"id", &PolicyInfo::id, json::kOmitEmpty},
                    json::Field{"name", &PolicyInfo::name, json::kOmitEmpty},
                    json::Field{"decision", &PolicyInfo::decision, json::kOmitEmpty},
                    json::Field{"enforcement", &PolicyInfo::enforcement, json::kOmitEmpty},
                    json::Field{"reason", &PolicyInfo::reason, json::kOmitEmpty}};
}

// The user prompt.
struct PromptInfo {
  std::string id{};
  std::string text{};
  bool operator==(const PromptInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<PromptInfo>) {
  return std::tuple{json::Field{"id", &PromptInfo::id, json::kOmitEmpty},
                    json::Field{"text", &PromptInfo::text, json::kOmitEmpty}};
}

// The outcome of an agent turn.
struct TurnInfo {
  std::string status{};
  bool operator==(const TurnInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<TurnInfo>) {
  return std::tuple{json::Field{"status", &TurnInfo::status, json::kOmitEmpty}};
}

struct SkillRefInfo {
  std::string skill_name{};
  std::string skill_name_hash{};
  bool operator==(const SkillRefInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<SkillRefInfo>) {
  return std::tuple{
      json::Field{"skill_name", &SkillRefInfo::skill_name, json::kOmitEmpty},
      json::Field{"skill_name_hash", &SkillRefInfo::skill_name_hash, json::kOmitEmpty}};
}

// Context the runtime put in front of the model.
struct SystemContextInfo {
  std::string kind{};  // "skill", "attached_file", "skill_listing"
  std::string source{};
  std::vector<SkillRefInfo> skills{};
  bool operator==(const SystemContextInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<SystemContextInfo>) {
  return std::tuple{json::Field{"kind", &SystemContextInfo::kind},
                    json::Field{"source", &SystemContextInfo::source, json::kOmitEmpty},
                    json::Field{"skills", &SystemContextInfo::skills, json::kOmitEmpty}};
}

// An excerpt kept around a threat-rule pattern hit.
struct ContentExcerpt {
  std::string field{};
  int64_t offset = 0;
  std::string text{};
  bool folded = false;
  bool operator==(const ContentExcerpt&) const = default;
};
constexpr auto JsonFields(json::Tag<ContentExcerpt>) {
  return std::tuple{json::Field{"field", &ContentExcerpt::field},
                    json::Field{"offset", &ContentExcerpt::offset},
                    json::Field{"text", &ContentExcerpt::text},
                    json::Field{"folded", &ContentExcerpt::folded, json::kOmitEmpty}};
}

// How the excerpts were found.
struct ExcerptScanInfo {
  std::string plan{};
  int64_t scanned = 0;
  bool complete = false;
  int64_t candidates = 0;
  bool operator==(const ExcerptScanInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ExcerptScanInfo>) {
  return std::tuple{json::Field{"plan", &ExcerptScanInfo::plan},
                    json::Field{"scanned", &ExcerptScanInfo::scanned},
                    json::Field{"complete", &ExcerptScanInfo::complete},
                    json::Field{"candidates", &ExcerptScanInfo::candidates, json::kOmitEmpty}};
}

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
  bool operator==(const ContentInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<ContentInfo>) {
  return std::tuple{json::Field{"retention", &ContentInfo::retention},
                    json::Field{"included", &ContentInfo::included},
                    json::Field{"redacted", &ContentInfo::redacted, json::kOmitEmpty},
                    json::Field{"truncated", &ContentInfo::truncated, json::kOmitEmpty},
                    json::Field{"hash", &ContentInfo::hash, json::kOmitEmpty},
                    json::Field{"bytes", &ContentInfo::bytes, json::kOmitEmpty},
                    json::Field{"excerpts", &ContentInfo::excerpts, json::kOmitEmpty},
                    json::Field{"excerpt_scan", &ContentInfo::excerpt_scan, json::kOmitEmpty}};
}

// Where the endpoint sends events.
struct DestinationInfo {
  std::string type{};
  std::string mode{};
  std::string status{};
  bool operator==(const DestinationInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<DestinationInfo>) {
  return std::tuple{json::Field{"type", &DestinationInfo::type, json::kOmitEmpty},
                    json::Field{"mode", &DestinationInfo::mode, json::kOmitEmpty},
                    json::Field{"status", &DestinationInfo::status, json::kOmitEmpty}};
}

// A component's health.
struct HealthInfo {
  std::string component{};
  std::string status{};
  std::string reason{};
  bool operator==(const HealthInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<HealthInfo>) {
  return std::tuple{json::Field{"component", &HealthInfo::component, json::kOmitEmpty},
                    json::Field{"status", &HealthInfo::status, json::kOmitEmpty},
                    json::Field{"reason", &HealthInfo::reason, json::kOmitEmpty}};
}

// The client program driving the runtime.
struct UserAgentInfo {
  std::string name{};
  std::string version{};
  bool operator==(const UserAgentInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<UserAgentInfo>) {
  return std::tuple{json::Field{"name", &UserAgentInfo::name, json::kOmitEmpty},
                    json::Field{"version", &UserAgentInfo::version, json::kOmitEmpty}};
}

struct VCSRefHeadInfo {
  std::string revision{};
  std::string name{};
  std::string type{};
  bool operator==(const VCSRefHeadInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSRefHeadInfo>) {
  return std::tuple{json::Field{"revision", &VCSRefHeadInfo::revision, json::kOmitEmpty},
                    json::Field{"name", &VCSRefHeadInfo::name, json::kOmitEmpty},
                    json::Field{"type", &VCSRefHeadInfo::type, json::kOmitEmpty}};
}

struct VCSRefInfo {
  std::optional<VCSRefHeadInfo> head{};
  bool operator==(const VCSRefInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSRefInfo>) {
  return std::tuple{json::Field{"head", &VCSRefInfo::head, json::kOmitEmpty}};
}

struct VCSRepositoryURLInfo {
  std::string full{};
  bool operator==(const VCSRepositoryURLInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSRepositoryURLInfo>) {
  return std::tuple{json::Field{"full", &VCSRepositoryURLInfo::full, json::kOmitEmpty}};
}

struct VCSRepositoryInfo {
  std::optional<VCSRepositoryURLInfo> url{};
  bool operator==(const VCSRepositoryInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSRepositoryInfo>) {
  return std::tuple{json::Field{"url", &VCSRepositoryInfo::url, json::kOmitEmpty}};
}

struct VCSAttributionInfo {
  std::string method{};
  int64_t changed_files = 0;
  int64_t matched_files = 0;
  bool operator==(const VCSAttributionInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSAttributionInfo>) {
  return std::tuple{
      json::Field{"method", &VCSAttributionInfo::method, json::kOmitEmpty},
      json::Field{"changed_files", &VCSAttributionInfo::changed_files, json::kOmitEmpty},
      json::Field{"matched_files", &VCSAttributionInfo::matched_files, json::kOmitEmpty}};
}

// Timing of a git hook run.
struct VCSHookInfo {
  std::string name{};
  std::string phase{};
  int64_t budget_ms = 0;
  int64_t elapsed_ms = 0;
  int64_t phase_elapsed_ms = 0;
  int64_t git_spawns = 0;
  bool cut_short = false;
  bool operator==(const VCSHookInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSHookInfo>) {
  return std::tuple{
      json::Field{"name", &VCSHookInfo::name, json::kOmitEmpty},
      json::Field{"phase", &VCSHookInfo::phase, json::kOmitEmpty},
      json::Field{"budget_ms", &VCSHookInfo::budget_ms, json::kOmitEmpty},
      json::Field{"elapsed_ms", &VCSHookInfo::elapsed_ms, json::kOmitEmpty},
      json::Field{"phase_elapsed_ms", &VCSHookInfo::phase_elapsed_ms, json::kOmitEmpty},
      json::Field{"git_spawns", &VCSHookInfo::git_spawns, json::kOmitEmpty},
      json::Field{"cut_short", &VCSHookInfo::cut_short, json::kOmitEmpty}};
}

// Version-control facts (commit linking).
struct VCSInfo {
  std::optional<VCSRefInfo> ref{};
  std::optional<VCSRepositoryInfo> repository{};
  std::optional<VCSAttributionInfo> attribution{};
  std::optional<VCSHookInfo> hook{};
  bool operator==(const VCSInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<VCSInfo>) {
  return std::tuple{json::Field{"ref", &VCSInfo::ref, json::kOmitEmpty},
                    json::Field{"repository", &VCSInfo::repository, json::kOmitEmpty},
                    json::Field{"attribution", &VCSInfo::attribution, json::kOmitEmpty},
                    json::Field{"hook", &VCSInfo::hook, json::kOmitEmpty}};
}

struct GenAIAgentInfo {
  std::string description{};
  std::string id{};
  std::string name{};
  std::string version{};
  bool operator==(const GenAIAgentInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIAgentInfo>) {
  return std::tuple{json::Field{"description", &GenAIAgentInfo::description, json::kOmitEmpty},
                    json::Field{"id", &GenAIAgentInfo::id, json::kOmitEmpty},
                    json::Field{"name", &GenAIAgentInfo::name, json::kOmitEmpty},
                    json::Field{"version", &GenAIAgentInfo::version, json::kOmitEmpty}};
}

struct GenAIContextInfo {
  std::optional<int64_t> used_tokens;
  std::optional<int64_t> limit_tokens;
  bool operator==(const GenAIContextInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIContextInfo>) {
  return std::tuple{json::Field{"used_tokens", &GenAIContextInfo::used_tokens, json::kOmitEmpty},
                    json::Field{"limit_tokens", &GenAIContextInfo::limit_tokens, json::kOmitEmpty}};
}

struct GenAIConversationInfo {
  std::string id{};
  bool operator==(const GenAIConversationInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIConversationInfo>) {
  return std::tuple{json::Field{"id", &GenAIConversationInfo::id, json::kOmitEmpty}};
}

struct GenAIDataSourceInfo {
  std::string id{};
  bool operator==(const GenAIDataSourceInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIDataSourceInfo>) {
  return std::tuple{json::Field{"id", &GenAIDataSourceInfo::id, json::kOmitEmpty}};
}

struct GenAIEmbeddingsInfo {
  std::optional<int64_t> dimension_count;
  bool operator==(const GenAIEmbeddingsInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIEmbeddingsInfo>) {
  return std::tuple{
      json::Field{"dimension_count", &GenAIEmbeddingsInfo::dimension_count, json::kOmitEmpty}};
}

struct GenAIEvaluationScoreInfo {
  std::string label{};
  std::optional<double> value{};
  bool operator==(const GenAIEvaluationScoreInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIEvaluationScoreInfo>) {
  return std::tuple{json::Field{"label", &GenAIEvaluationScoreInfo::label, json::kOmitEmpty},
                    json::Field{"value", &GenAIEvaluationScoreInfo::value, json::kOmitEmpty}};
}

struct GenAIEvaluationInfo {
  std::string explanation{};
  std::string name{};
  std::optional<GenAIEvaluationScoreInfo> score{};
  bool operator==(const GenAIEvaluationInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIEvaluationInfo>) {
  return std::tuple{json::Field{"explanation", &GenAIEvaluationInfo::explanation, json::kOmitEmpty},
                    json::Field{"name", &GenAIEvaluationInfo::name, json::kOmitEmpty},
                    json::Field{"score", &GenAIEvaluationInfo::score, json::kOmitEmpty}};
}

struct GenAIInputInfo {
  json::Value messages{};
  bool operator==(const GenAIInputInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIInputInfo>) {
  return std::tuple{json::Field{"messages", &GenAIInputInfo::messages, json::kOmitEmpty}};
}

struct GenAIOperationInfo {
  std::string name{};  // "execute_tool" for tool calls
  bool operator==(const GenAIOperationInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIOperationInfo>) {
  return std::tuple{json::Field{"name", &GenAIOperationInfo::name, json::kOmitEmpty}};
}

struct GenAIOutputInfo {
  json::Value messages{};
  std::string type{};
  bool operator==(const GenAIOutputInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIOutputInfo>) {
  return std::tuple{json::Field{"messages", &GenAIOutputInfo::messages, json::kOmitEmpty},
                    json::Field{"type", &GenAIOutputInfo::type, json::kOmitEmpty}};
}

struct GenAIPromptInfo {
  std::string name{};
  bool operator==(const GenAIPromptInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIPromptInfo>) {
  return std::tuple{json::Field{"name", &GenAIPromptInfo::name, json::kOmitEmpty}};
}

struct GenAIProviderInfo {
  std::string name{};
  bool operator==(const GenAIProviderInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIProviderInfo>) {
  return std::tuple{json::Field{"name", &GenAIProviderInfo::name, json::kOmitEmpty}};
}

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
  bool operator==(const GenAIRequestInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIRequestInfo>) {
  return std::tuple{
      json::Field{"choice_count", &GenAIRequestInfo::choice_count, json::kOmitEmpty},
      json::Field{"encoding_formats", &GenAIRequestInfo::encoding_formats, json::kOmitEmpty},
      json::Field{"frequency_penalty", &GenAIRequestInfo::frequency_penalty, json::kOmitEmpty},
      json::Field{"max_tokens", &GenAIRequestInfo::max_tokens, json::kOmitEmpty},
      json::Field{"model", &GenAIRequestInfo::model, json::kOmitEmpty},
      json::Field{"presence_penalty", &GenAIRequestInfo::presence_penalty, json::kOmitEmpty},
      json::Field{"seed", &GenAIRequestInfo::seed, json::kOmitEmpty},
      json::Field{"stop_sequences", &GenAIRequestInfo::stop_sequences, json::kOmitEmpty},
      json::Field{"stream", &GenAIRequestInfo::stream, json::kOmitEmpty},
      json::Field{"temperature", &GenAIRequestInfo::temperature, json::kOmitEmpty},
      json::Field{"top_k", &GenAIRequestInfo::top_k, json::kOmitEmpty},
      json::Field{"top_p", &GenAIRequestInfo::top_p, json::kOmitEmpty}};
}

struct GenAIResponseInfo {
  std::vector<std::string> finish_reasons{};
  std::string id{};
  std::string model{};
  std::optional<double> time_to_first_chunk{};  // seconds
  bool operator==(const GenAIResponseInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIResponseInfo>) {
  return std::tuple{
      json::Field{"finish_reasons", &GenAIResponseInfo::finish_reasons, json::kOmitEmpty},
      json::Field{"id", &GenAIResponseInfo::id, json::kOmitEmpty},
      json::Field{"model", &GenAIResponseInfo::model, json::kOmitEmpty},
      json::Field{"time_to_first_chunk", &GenAIResponseInfo::time_to_first_chunk,
                  json::kOmitEmpty}};
}

struct GenAIRetrievalInfo {
  json::Value documents{};
  std::string query_text{};
  bool operator==(const GenAIRetrievalInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIRetrievalInfo>) {
  return std::tuple{json::Field{"documents", &GenAIRetrievalInfo::documents, json::kOmitEmpty},
                    json::Field{"query_text", &GenAIRetrievalInfo::query_text, json::kOmitEmpty}};
}

struct GenAITokenInfo {
  std::string type{};
  bool operator==(const GenAITokenInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAITokenInfo>) {
  return std::tuple{json::Field{"type", &GenAITokenInfo::type, json::kOmitEmpty}};
}

struct GenAIToolCallInfo {
  json::Value arguments{};
  std::string id{};  // pairs an invocation with its result
  json::Value result{};
  std::string result_text{};     // Not written: the result's plain text, for rules
  std::string arguments_text{};  // Not written: the arguments' plain text, for rules
  bool operator==(const GenAIToolCallInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIToolCallInfo>) {
  return std::tuple{json::Field{"arguments", &GenAIToolCallInfo::arguments, json::kOmitEmpty},
                    json::Field{"id", &GenAIToolCallInfo::id, json::kOmitEmpty},
                    json::Field{"result", &GenAIToolCallInfo::result, json::kOmitEmpty}};
}

struct GenAIToolInfo {
  std::optional<GenAIToolCallInfo> call{};
  json::Value definitions{};
  std::string description{};
  std::string name{};
  std::string type{};
  bool operator==(const GenAIToolInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIToolInfo>) {
  return std::tuple{json::Field{"call", &GenAIToolInfo::call, json::kOmitEmpty},
                    json::Field{"definitions", &GenAIToolInfo::definitions, json::kOmitEmpty},
                    json::Field{"description", &GenAIToolInfo::description, json::kOmitEmpty},
                    json::Field{"name", &GenAIToolInfo::name, json::kOmitEmpty},
                    json::Field{"type", &GenAIToolInfo::type, json::kOmitEmpty}};
}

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
  bool operator==(const GenAIUsageCacheCreationInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIUsageCacheCreationInfo>) {
  return std::tuple{
      json::Field{"input_tokens", &GenAIUsageCacheCreationInfo::input_tokens, json::kOmitEmpty},
      json::Field{"ephemeral_1h_input_tokens",
                  &GenAIUsageCacheCreationInfo::ephemeral_1h_input_tokens, json::kOmitEmpty}};
}

struct GenAIUsageCacheReadInfo {
  std::optional<int64_t> input_tokens;
  bool operator==(const GenAIUsageCacheReadInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIUsageCacheReadInfo>) {
  return std::tuple{
      json::Field{"input_tokens", &GenAIUsageCacheReadInfo::input_tokens, json::kOmitEmpty}};
}

struct GenAIUsageReasoningInfo {
  std::optional<int64_t> output_tokens;
  bool operator==(const GenAIUsageReasoningInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIUsageReasoningInfo>) {
  return std::tuple{
      json::Field{"output_tokens", &GenAIUsageReasoningInfo::output_tokens, json::kOmitEmpty}};
}

struct GenAIUsageInfo {
  std::optional<GenAIUsageCacheCreationInfo> cache_creation{};
  std::optional<GenAIUsageCacheReadInfo> cache_read{};
  std::optional<double> cost_usd{};  // US dollars
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<GenAIUsageReasoningInfo> reasoning{};
  bool operator==(const GenAIUsageInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIUsageInfo>) {
  return std::tuple{
      json::Field{"cache_creation", &GenAIUsageInfo::cache_creation, json::kOmitEmpty},
      json::Field{"cache_read", &GenAIUsageInfo::cache_read, json::kOmitEmpty},
      json::Field{"cost_usd", &GenAIUsageInfo::cost_usd, json::kOmitEmpty},
      json::Field{"input_tokens", &GenAIUsageInfo::input_tokens, json::kOmitEmpty},
      json::Field{"output_tokens", &GenAIUsageInfo::output_tokens, json::kOmitEmpty},
      json::Field{"reasoning", &GenAIUsageInfo::reasoning, json::kOmitEmpty}};
}

struct GenAIWorkflowInfo {
  std::string name{};
  bool operator==(const GenAIWorkflowInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIWorkflowInfo>) {
  return std::tuple{json::Field{"name", &GenAIWorkflowInfo::name, json::kOmitEmpty}};
}

// Model, usage, messages and tool-call facts.
struct GenAIInfo {
  std::optional<GenAIAgentInfo> agent{};
  std::optional<GenAIContextInfo> context{};
  std::optional<GenAIConversationInfo> conversation{};
  std::optional<GenAIDataSourceInfo> data_source{};
  std::optional<GenAIEmbeddingsInfo> embeddings{};
  std::optional<GenAIEvaluationInfo> evaluation{};
  std::optional<GenAIInputInfo> input{};
  std::optional<GenAIOperationInfo> operation{};
  std::optional<GenAIOutputInfo> output{};
  std::optional<GenAIPromptInfo> prompt{};
  std::optional<GenAIProviderInfo> provider{};
  std::optional<GenAIRequestInfo> request{};
  std::optional<GenAIResponseInfo> response{};
  std::optional<GenAIRetrievalInfo> retrieval{};
  json::Value system_instructions{};
  std::string system_instructions_text{};  // Not written: derived for rules
  std::optional<GenAITokenInfo> token{};
  std::optional<GenAIToolInfo> tool{};
  std::optional<GenAIUsageInfo> usage{};
  std::optional<GenAIWorkflowInfo> workflow{};
  bool operator==(const GenAIInfo&) const = default;
};
constexpr auto JsonFields(json::Tag<GenAIInfo>) {
  return std::tuple{
      json::Field{"agent", &GenAIInfo::agent, json::kOmitEmpty},
      json::Field{"context", &GenAIInfo::context, json::kOmitEmpty},
      json::Field{"conversation", &GenAIInfo::conversation, json::kOmitEmpty},
      json::Field{"data_source", &GenAIInfo::data_source, json::kOmitEmpty},
      json::Field{"embeddings", &GenAIInfo::embeddings, json::kOmitEmpty},
      json::Field{"evaluation", &GenAIInfo::evaluation, json::kOmitEmpty},
      json::Field{"input", &GenAIInfo::input, json::kOmitEmpty},
      json::Field{"operation", &GenAIInfo::operation, json::kOmitEmpty},
      json::Field{"output", &GenAIInfo::output, json::kOmitEmpty},
      json::Field{"prompt", &GenAIInfo::prompt, json::kOmitEmpty},
      json::Field{"provider", &GenAIInfo::provider, json::kOmitEmpty},
      json::Field{"request", &GenAIInfo::request, json::kOmitEmpty},
      json::Field{"response", &GenAIInfo::response, json::kOmitEmpty},
      json::Field{"retrieval", &GenAIInfo::retrieval, json::kOmitEmpty},
      json::Field{"system_instructions", &GenAIInfo::system_instructions, json::kOmitEmpty},
      json::Field{"token", &GenAIInfo::token, json::kOmitEmpty},
      json::Field{"tool", &GenAIInfo::tool, json::kOmitEmpty},
      json::Field{"usage", &GenAIInfo::usage, json::kOmitEmpty},
      json::Field{"workflow", &GenAIInfo::workflow, json::kOmitEmpty}};
}

// The one normalised record: one JSON object per runtime-log line.
struct Event {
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
  std::optional<ErrorInfo> error{};
  std::optional<RunInfo> run{};
  std::optional<SessionInfo> session{};
  std::optional<HandoffInfo> handoff{};
  std::optional<ShareInfo> share{};
  std::optional<TraceInfo> trace{};
  std::optional<JSONRPCInfo> jsonrpc{};
  std::optional<NetworkInfo> network{};
  std::optional<RPCInfo> rpc{};
  std::optional<ServerInfo> server{};
  std::optional<ClientInfo> client{};
  std::optional<ToolInfo> tool{};
  std::optional<FileInfo> file{};
  std::optional<CommandInfo> command{};
  std::optional<MCPInfo> mcp{};
  std::optional<ApprovalInfo> approval{};
  std::optional<PolicyInfo> policy{};
  std::optional<PromptInfo> prompt{};
  std::optional<TurnInfo> turn{};
  std::optional<SystemContextInfo> system_context{};
  std::optional<ContentInfo> content{};
  std::optional<DestinationInfo> destination{};
  std::optional<HealthInfo> health{};
  std::optional<UserAgentInfo> user_agent{};
  std::optional<VCSInfo> vcs{};
  std::optional<GenAIInfo> gen_ai{};
  std::string model;  // lower-cased, without provider prefix (SplitModelProvider)
  std::string repository{};
  std::string branch{};
  std::string message{};                     // short human-readable summary
  std::map<std::string, json::Value> raw{};  // runtime-specific attributes; keys in byte order
  bool truncated = false;                    // a member was cut so the line fits the cap
  bool written = false;  // Not written: set only when decoded from a line a writer already produced
  bool operator==(const Event&) const = default;
};
constexpr auto JsonFields(json::Tag<Event>) {
  return std::tuple{json::Field{"timestamp", &Event::timestamp},
                    json::Field{"sequence", &Event::sequence, json::kOmitEmpty},
                    json::Field{"vendor", &Event::vendor},
                    json::Field{"product", &Event::product},
                    json::Field{"schema_version", &Event::schema_version},
                    json::Field{"event", &Event::event},
                    json::Field{"severity", &Event::severity},
                    json::Field{"endpoint", &Event::endpoint},
                    json::Field{"user", &Event::user},
                    json::Field{"harness", &Event::harness},
                    json::Field{"origin", &Event::origin, json::kOmitEmpty},
                    json::Field{"error", &Event::error, json::kOmitEmpty},
                    json::Field{"run", &Event::run, json::kOmitEmpty},
                    json::Field{"session", &Event::session, json::kOmitEmpty},
                    json::Field{"handoff", &Event::handoff, json::kOmitEmpty},
                    json::Field{"share", &Event::share, json::kOmitEmpty},
                    json::Field{"trace", &Event::trace, json::kOmitEmpty},
                    json::Field{"jsonrpc", &Event::jsonrpc, json::kOmitEmpty},
                    json::Field{"network", &Event::network, json::kOmitEmpty},
                    json::Field{"rpc", &Event::rpc, json::kOmitEmpty},
                    json::Field{"server", &Event::server, json::kOmitEmpty},
                    json::Field{"client", &Event::client, json::kOmitEmpty},
                    json::Field{"tool", &Event::tool, json::kOmitEmpty},
                    json::Field{"file", &Event::file, json::kOmitEmpty},
                    json::Field{"command", &Event::command, json::kOmitEmpty},
                    json::Field{"mcp", &Event::mcp, json::kOmitEmpty},
                    json::Field{"approval", &Event::approval, json::kOmitEmpty},
                    json::Field{"policy", &Event::policy, json::kOmitEmpty},
                    json::Field{"prompt", &Event::prompt, json::kOmitEmpty},
                    json::Field{"turn", &Event::turn, json::kOmitEmpty},
                    json::Field{"system_context", &Event::system_context, json::kOmitEmpty},
                    json::Field{"content", &Event::content, json::kOmitEmpty},
                    json::Field{"destination", &Event::destination, json::kOmitEmpty},
                    json::Field{"health", &Event::health, json::kOmitEmpty},
                    json::Field{"user_agent", &Event::user_agent, json::kOmitEmpty},
                    json::Field{"vcs", &Event::vcs, json::kOmitEmpty},
                    json::Field{"gen_ai", &Event::gen_ai, json::kOmitEmpty},
                    json::Field{"model", &Event::model, json::kOmitEmpty},
                    json::Field{"repository", &Event::repository, json::kOmitEmpty},
                    json::Field{"branch", &Event::branch, json::kOmitEmpty},
                    json::Field{"message", &Event::message, json::kOmitEmpty},
                    json::Field{"raw", &Event::raw, json::kOmitEmpty},
                    json::Field{"field_truncated", &Event::truncated, json::kOmitEmpty}};
}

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
  bool operator==(const Time&) const = default;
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
// `NewEvent` itself always uses `DefaultFormatTimestamp`.
inline std::function<Event(std::string, std::string, Severity, HarnessInfo, std::string,
                           std::string, Origin, std::optional<RunInfo>, std::string)>
    NewEvent = DefaultNewEvent;
inline std::function<std::string(std::chrono::system_clock::time_point)> FormatTimestamp =
    DefaultFormatTimestamp;
inline std::function<Result<Time>(std::string_view)> ParseTimestamp = DefaultParseTimestamp;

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

// Decodes exactly one value from the reader into `dest`; a decode error is
// returned unchanged. Anything but the end of input after the value (another
// value, stray text, a syntax error) fails with "trailing data after the JSON
// value".
template <class T>
Status DecodeOnly(json::Reader& reader, T& dest) {
  auto value = reader.Next();
  if (!value) return value.error();
  Status decoded = json::DecodeFrom(std::move(*value), dest);
  if (!decoded) return decoded;
  if (reader.More()) return Error(json::ErrTrailingData);
  return {};
}

}  // namespace wispen::morvellanobserve
