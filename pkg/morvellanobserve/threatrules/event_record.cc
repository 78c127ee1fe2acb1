#include "pkg/morvellanobserve/threatrules/event_record.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event_json.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

// ---------------------------------------------------------------------------
// Member tables: every member of every record in declaration order.

enum class Form {
  kPlain,
  kNamedText,   // a named text type (Severity, Origin)
  kUnexported,  // internal state: no json tag, not visible
};

template <class R, class T>
struct Mem {
  std::string_view name;
  std::string_view json;
  T R::*ptr;
  std::string_view cel;
  std::string_view spec;
  Form form;
};

template <class R, class T>
constexpr Mem<R, T> M(std::string_view name, std::string_view json, T R::*ptr,
                      std::string_view cel = {}, std::string_view spec = {}) {
  return {name, json, ptr, cel, spec, Form::kPlain};
}

template <class R, class T>
constexpr Mem<R, T> Named(std::string_view name, std::string_view json, T R::*ptr) {
  return {name, json, ptr, {}, {}, Form::kNamedText};
}

template <class R, class T>
constexpr Mem<R, T> Unexported(std::string_view name, T R::*ptr) {
  return {name, {}, ptr, {}, {}, Form::kUnexported};
}

// Desc<R>::kName and Desc<R>::Members() for each record type R.
template <class R>
struct Desc {};

template <>
struct Desc<ParsedFileEffect> {
  static constexpr std::string_view kName = "ParsedFileEffect";
  static constexpr auto Members() {
    using R = ParsedFileEffect;
    return std::tuple{M("path", "path", &R::path), M("op", "op", &R::op)};
  }
};
template <>
struct Desc<ParsedFileRead> {
  static constexpr std::string_view kName = "ParsedFileRead";
  static constexpr auto Members() {
    using R = ParsedFileRead;
    return std::tuple{M("path", "path", &R::path), M("via", "via", &R::via)};
  }
};
template <>
struct Desc<ParsedSocketRedirect> {
  static constexpr std::string_view kName = "ParsedSocketRedirect";
  static constexpr auto Members() {
    using R = ParsedSocketRedirect;
    return std::tuple{M("path", "path", &R::path), M("op", "op", &R::op)};
  }
};
template <>
struct Desc<ParsedPackageInstall> {
  static constexpr std::string_view kName = "ParsedPackageInstall";
  static constexpr auto Members() {
    using R = ParsedPackageInstall;
    return std::tuple{M("ecosystem", "ecosystem", &R::ecosystem),
                      M("spec", "spec", &R::spec),
                      M("name", "name", &R::name),
                      M("version", "version", &R::version),
                      M("source", "source", &R::source),
                      M("registry", "registry", &R::registry)};
  }
};
template <>
struct Desc<ParsedCommand> {
  static constexpr std::string_view kName = "ParsedCommand";
  static constexpr auto Members() {
    using R = ParsedCommand;
    return std::tuple{M("name", "name", &R::name),
                      M("argv", "argv", &R::argv),
                      M("argv_raw", "argv_raw", &R::argv_raw),
                      M("args", "args", &R::args, "", "v2.0"),
                      M("env", "env", &R::env),
                      M("file_effects", "file_effects", &R::file_effects),
                      M("file_writes", "file_writes", &R::file_writes, "", "v2.0"),
                      M("cwd", "cwd", &R::cwd, "", "v2.0"),
                      M("file_reads", "file_reads", &R::file_reads, "", "v2.0"),
                      M("script_sends", "script_sends", &R::script_sends, "", "v2.0"),
                      M("socket_redirects", "socket_redirects", &R::socket_redirects, "", "v2.0"),
                      M("package_installs", "package_installs", &R::package_installs, "", "v2.3"),
                      M("pipeline", "pipeline", &R::pipeline),
                      M("stage", "stage", &R::stage),
                      M("earlier_stages", "earlier_stages", &R::earlier_stages, "", "v2.0"),
                      M("later_stages", "later_stages", &R::later_stages, "", "v2.0"),
                      M("nested", "nested", &R::nested),
                      M("runs_read", "runs_read", &R::runs_read, "", "v2.0"),
                      M("span", "span", &R::span, "", "v2.0")};
  }
};
template <>
struct Desc<EventInfo> {
  static constexpr std::string_view kName = "EventInfo";
  static constexpr auto Members() {
    using R = EventInfo;
    return std::tuple{M("id", "id,omitempty", &R::id), M("kind", "kind", &R::kind),
                      M("action", "action", &R::action),
                      M("category", "category,omitempty", &R::category),
                      M("fidelity", "fidelity,omitempty", &R::fidelity)};
  }
};
template <>
struct Desc<EndpointInfo> {
  static constexpr std::string_view kName = "EndpointInfo";
  static constexpr auto Members() {
    using R = EndpointInfo;
    return std::tuple{M("hostname", "hostname,omitempty", &R::hostname), M("os", "os", &R::os),
                      M("agent_version", "agent_version,omitempty", &R::agent_version)};
  }
};
template <>
struct Desc<UserInfo> {
  static constexpr std::string_view kName = "UserInfo";
  static constexpr auto Members() {
    using R = UserInfo;
    return std::tuple{M("name", "name,omitempty", &R::name), M("uid", "uid,omitempty", &R::uid)};
  }
};
template <>
struct Desc<HarnessInfo> {
  static constexpr std::string_view kName = "HarnessInfo";
  static constexpr auto Members() {
    using R = HarnessInfo;
    return std::tuple{M("name", "name", &R::name),
                      M("version", "version,omitempty", &R::version),
                      M("executable_path", "executable_path,omitempty", &R::executable_path),
                      M("config_path", "config_path,omitempty", &R::config_path),
                      M("profile", "profile,omitempty", &R::profile),
                      M("collection_method", "collection_method,omitempty", &R::collection_method)};
  }
};
template <>
struct Desc<ErrorInfo> {
  static constexpr std::string_view kName = "ErrorInfo";
  static constexpr auto Members() {
    using R = ErrorInfo;
    return std::tuple{M("type", "type,omitempty", &R::type)};
  }
};
template <>
struct Desc<RunInfo> {
  static constexpr std::string_view kName = "RunInfo";
  static constexpr auto Members() {
    using R = RunInfo;
    return std::tuple{M("provider", "provider,omitempty", &R::provider),
                      M("run_id", "run_id,omitempty", &R::run_id),
                      M("run_attempt", "run_attempt,omitempty", &R::run_attempt),
                      M("workflow", "workflow,omitempty", &R::workflow),
                      M("job", "job,omitempty", &R::job),
                      M("event_name", "event_name,omitempty", &R::event_name),
                      M("commit", "commit,omitempty", &R::commit),
                      M("repository", "repository,omitempty", &R::repository),
                      M("branch", "branch,omitempty", &R::branch),
                      M("pr", "pr,omitempty", &R::pr),
                      M("pr_number", "pr_number,omitempty", &R::pr_number),
                      M("actor", "actor,omitempty", &R::actor),
                      M("ephemeral", "ephemeral,omitempty", &R::ephemeral)};
  }
};
template <>
struct Desc<SessionInfo> {
  static constexpr std::string_view kName = "SessionInfo";
  static constexpr auto Members() {
    using R = SessionInfo;
    return std::tuple{M("id", "id,omitempty", &R::id),
                      M("working_directory", "working_directory,omitempty", &R::working_directory)};
  }
};
template <>
struct Desc<HandoffInfo> {
  static constexpr std::string_view kName = "HandoffInfo";
  static constexpr auto Members() {
    using R = HandoffInfo;
    return std::tuple{M("source_harness", "source_harness,omitempty", &R::source_harness),
                      M("source_session_id", "source_session_id,omitempty", &R::source_session_id)};
  }
};
template <>
struct Desc<ShareInfo> {
  static constexpr std::string_view kName = "ShareInfo";
  static constexpr auto Members() {
    using R = ShareInfo;
    return std::tuple{M("visibility", "visibility,omitempty", &R::visibility)};
  }
};
template <>
struct Desc<TraceInfo> {
  static constexpr std::string_view kName = "TraceInfo";
  static constexpr auto Members() {
    using R = TraceInfo;
    return std::tuple{M("id", "id,omitempty", &R::id),
                      M("span_id", "span_id,omitempty", &R::span_id),
                      M("parent_span_id", "parent_span_id,omitempty", &R::parent_span_id)};
  }
};
template <>
struct Desc<JSONRPCRequestInfo> {
  static constexpr std::string_view kName = "JSONRPCRequestInfo";
  static constexpr auto Members() {
    using R = JSONRPCRequestInfo;
    return std::tuple{M("id", "id,omitempty", &R::id)};
  }
};
template <>
struct Desc<JSONRPCProtocolInfo> {
  static constexpr std::string_view kName = "JSONRPCProtocolInfo";
  static constexpr auto Members() {
    using R = JSONRPCProtocolInfo;
    return std::tuple{M("version", "version,omitempty", &R::version)};
  }
};
template <>
struct Desc<JSONRPCInfo> {
  static constexpr std::string_view kName = "JSONRPCInfo";
  static constexpr auto Members() {
    using R = JSONRPCInfo;
    return std::tuple{M("request", "request,omitempty", &R::request),
                      M("protocol", "protocol,omitempty", &R::protocol)};
  }
};
template <>
struct Desc<NetworkProtocolInfo> {
  static constexpr std::string_view kName = "NetworkProtocolInfo";
  static constexpr auto Members() {
    using R = NetworkProtocolInfo;
    return std::tuple{M("name", "name,omitempty", &R::name),
                      M("version", "version,omitempty", &R::version)};
  }
};
template <>
struct Desc<NetworkInfo> {
  static constexpr std::string_view kName = "NetworkInfo";
  static constexpr auto Members() {
    using R = NetworkInfo;
    return std::tuple{M("protocol", "protocol,omitempty", &R::protocol),
                      M("transport", "transport,omitempty", &R::transport)};
  }
};
template <>
struct Desc<RPCResponseInfo> {
  static constexpr std::string_view kName = "RPCResponseInfo";
  static constexpr auto Members() {
    using R = RPCResponseInfo;
    return std::tuple{M("status_code", "status_code,omitempty", &R::status_code)};
  }
};
template <>
struct Desc<RPCInfo> {
  static constexpr std::string_view kName = "RPCInfo";
  static constexpr auto Members() {
    using R = RPCInfo;
    return std::tuple{M("response", "response,omitempty", &R::response)};
  }
};
template <>
struct Desc<ServerInfo> {
  static constexpr std::string_view kName = "ServerInfo";
  static constexpr auto Members() {
    using R = ServerInfo;
    return std::tuple{M("address", "address,omitempty", &R::address),
                      M("port", "port,omitempty", &R::port)};
  }
};
template <>
struct Desc<ClientInfo> {
  static constexpr std::string_view kName = "ClientInfo";
  static constexpr auto Members() {
    using R = ClientInfo;
    return std::tuple{M("address", "address,omitempty", &R::address)};
  }
};
template <>
struct Desc<ToolInfo> {
  static constexpr std::string_view kName = "ToolInfo";
  static constexpr auto Members() {
    using R = ToolInfo;
    return std::tuple{M("name", "name,omitempty", &R::name),
                      M("command", "command,omitempty", &R::command),
                      M("path", "path,omitempty", &R::path),
                      M("argument", "argument,omitempty", &R::argument, "-")};
  }
};
template <>
struct Desc<FileInfo> {
  static constexpr std::string_view kName = "FileInfo";
  static constexpr auto Members() {
    using R = FileInfo;
    return std::tuple{M("path", "path,omitempty", &R::path),
                      M("operation", "operation,omitempty", &R::operation),
                      M("language", "language,omitempty", &R::language),
                      M("diff_hash", "diff_hash,omitempty", &R::diff_hash),
                      M("diff_bytes", "diff_bytes,omitempty", &R::diff_bytes),
                      M("diff", "diff,omitempty", &R::diff)};
  }
};
template <>
struct Desc<CommandInfo> {
  static constexpr std::string_view kName = "CommandInfo";
  static constexpr auto Members() {
    using R = CommandInfo;
    return std::tuple{
        M("command", "command,omitempty", &R::command),
        M("exit_code", "exit_code,omitempty", &R::exit_code),
        M("duration_ms", "duration_ms,omitempty", &R::duration_ms),
        M("output", "output,omitempty", &R::output),
        M("parsed_commands", "-", &R::parsed_commands, "parsed_commands", "v1.2"),
        M("parsed_incomplete", "-", &R::parsed_incomplete, "parsed_incomplete", "v2.0")};
  }
};
template <>
struct Desc<MCPMethodInfo> {
  static constexpr std::string_view kName = "MCPMethodInfo";
  static constexpr auto Members() {
    using R = MCPMethodInfo;
    return std::tuple{M("name", "name,omitempty", &R::name)};
  }
};
template <>
struct Desc<MCPProtocolInfo> {
  static constexpr std::string_view kName = "MCPProtocolInfo";
  static constexpr auto Members() {
    using R = MCPProtocolInfo;
    return std::tuple{M("version", "version,omitempty", &R::version)};
  }
};
template <>
struct Desc<MCPResourceInfo> {
  static constexpr std::string_view kName = "MCPResourceInfo";
  static constexpr auto Members() {
    using R = MCPResourceInfo;
    return std::tuple{M("uri", "uri,omitempty", &R::uri)};
  }
};
template <>
struct Desc<MCPSessionInfo> {
  static constexpr std::string_view kName = "MCPSessionInfo";
  static constexpr auto Members() {
    using R = MCPSessionInfo;
    return std::tuple{M("id", "id,omitempty", &R::id)};
  }
};
template <>
struct Desc<MCPInfo> {
  static constexpr std::string_view kName = "MCPInfo";
  static constexpr auto Members() {
    using R = MCPInfo;
    return std::tuple{M("server", "server,omitempty", &R::server),
                      M("tool", "tool,omitempty", &R::tool),
                      M("method", "method,omitempty", &R::method),
                      M("protocol", "protocol,omitempty", &R::protocol),
                      M("resource", "resource,omitempty", &R::resource),
                      M("session", "session,omitempty", &R::session)};
  }
};
template <>
struct Desc<ApprovalInfo> {
  static constexpr std::string_view kName = "ApprovalInfo";
  static constexpr auto Members() {
    using R = ApprovalInfo;
    return std::tuple{M("required", "required,omitempty", &R::required),
                      M("decision", "decision,omitempty", &R::decision),
                      M("reason", "reason,omitempty", &R::reason)};
  }
};
template <>
struct Desc<PolicyInfo> {
  static constexpr std::string_view kName = "PolicyInfo";
  static constexpr auto Members() {
    using R = PolicyInfo;
    return std::tuple{M("id", "id,omitempty", &R::id), M("name", "name,omitempty", &R::name),
                      M("decision", "decision,omitempty", &R::decision),
                      M("enforcement", "enforcement,omitempty", &R::enforcement),
                      M("reason", "reason,omitempty", &R::reason)};
  }
};
template <>
struct Desc<PromptInfo> {
  static constexpr std::string_view kName = "PromptInfo";
  static constexpr auto Members() {
    using R = PromptInfo;
    return std::tuple{M("id", "id,omitempty", &R::id), M("text", "text,omitempty", &R::text)};
  }
};
template <>
struct Desc<TurnInfo> {
  static constexpr std::string_view kName = "TurnInfo";
  static constexpr auto Members() {
    using R = TurnInfo;
    return std::tuple{M("status", "status,omitempty", &R::status)};
  }
};
template <>
struct Desc<SkillRefInfo> {
  static constexpr std::string_view kName = "SkillRefInfo";
  static constexpr auto Members() {
    using R = SkillRefInfo;
    return std::tuple{M("skill_name", "skill_name,omitempty", &R::skill_name),
                      M("skill_name_hash", "skill_name_hash,omitempty", &R::skill_name_hash)};
  }
};
template <>
struct Desc<SystemContextInfo> {
  static constexpr std::string_view kName = "SystemContextInfo";
  static constexpr auto Members() {
    using R = SystemContextInfo;
    return std::tuple{M("kind", "kind", &R::kind), M("source", "source,omitempty", &R::source),
                      M("skills", "skills,omitempty", &R::skills)};
  }
};
template <>
struct Desc<ContentExcerpt> {
  static constexpr std::string_view kName = "ContentExcerpt";
  static constexpr auto Members() {
    using R = ContentExcerpt;
    return std::tuple{M("field", "field", &R::field), M("offset", "offset", &R::offset),
                      M("text", "text", &R::text), M("folded", "folded,omitempty", &R::folded)};
  }
};
template <>
struct Desc<ExcerptScanInfo> {
  static constexpr std::string_view kName = "ExcerptScanInfo";
  static constexpr auto Members() {
    using R = ExcerptScanInfo;
    return std::tuple{M("plan", "plan", &R::plan), M("scanned", "scanned", &R::scanned),
                      M("complete", "complete", &R::complete),
                      M("candidates", "candidates,omitempty", &R::candidates)};
  }
};
template <>
struct Desc<ContentInfo> {
  static constexpr std::string_view kName = "ContentInfo";
  static constexpr auto Members() {
    using R = ContentInfo;
    return std::tuple{M("retention", "retention", &R::retention),
                      M("included", "included", &R::included),
                      M("redacted", "redacted,omitempty", &R::redacted),
                      M("truncated", "truncated,omitempty", &R::truncated),
                      M("hash", "hash,omitempty", &R::hash),
                      M("bytes", "bytes,omitempty", &R::bytes),
                      M("excerpts", "excerpts,omitempty", &R::excerpts, "", "v2.1"),
                      M("excerpt_scan", "excerpt_scan,omitempty", &R::excerpt_scan, "", "v2.1"),
                      Unexported("redaction", &R::redaction)};
  }
};
template <>
struct Desc<DestinationInfo> {
  static constexpr std::string_view kName = "DestinationInfo";
  static constexpr auto Members() {
    using R = DestinationInfo;
    return std::tuple{M("type", "type,omitempty", &R::type), M("mode", "mode,omitempty", &R::mode),
                      M("status", "status,omitempty", &R::status)};
  }
};
template <>
struct Desc<HealthInfo> {
  static constexpr std::string_view kName = "HealthInfo";
  static constexpr auto Members() {
    using R = HealthInfo;
    return std::tuple{M("component", "component,omitempty", &R::component),
                      M("status", "status,omitempty", &R::status),
                      M("reason", "reason,omitempty", &R::reason)};
  }
};
template <>
struct Desc<UserAgentInfo> {
  static constexpr std::string_view kName = "UserAgentInfo";
  static constexpr auto Members() {
    using R = UserAgentInfo;
    return std::tuple{M("name", "name,omitempty", &R::name),
                      M("version", "version,omitempty", &R::version)};
  }
};
template <>
struct Desc<VCSRefHeadInfo> {
  static constexpr std::string_view kName = "VCSRefHeadInfo";
  static constexpr auto Members() {
    using R = VCSRefHeadInfo;
    return std::tuple{M("revision", "revision,omitempty", &R::revision),
                      M("name", "name,omitempty", &R::name), M("type", "type,omitempty", &R::type)};
  }
};
template <>
struct Desc<VCSRefInfo> {
  static constexpr std::string_view kName = "VCSRefInfo";
  static constexpr auto Members() {
    using R = VCSRefInfo;
    return std::tuple{M("head", "head,omitempty", &R::head)};
  }
};
template <>
struct Desc<VCSRepositoryURLInfo> {
  static constexpr std::string_view kName = "VCSRepositoryURLInfo";
  static constexpr auto Members() {
    using R = VCSRepositoryURLInfo;
    return std::tuple{M("full", "full,omitempty", &R::full)};
  }
};
template <>
struct Desc<VCSRepositoryInfo> {
  static constexpr std::string_view kName = "VCSRepositoryInfo";
  static constexpr auto Members() {
    using R = VCSRepositoryInfo;
    return std::tuple{M("url", "url,omitempty", &R::url)};
  }
};
template <>
struct Desc<VCSAttributionInfo> {
  static constexpr std::string_view kName = "VCSAttributionInfo";
  static constexpr auto Members() {
    using R = VCSAttributionInfo;
    return std::tuple{M("method", "method,omitempty", &R::method),
                      M("changed_files", "changed_files,omitempty", &R::changed_files),
                      M("matched_files", "matched_files,omitempty", &R::matched_files)};
  }
};
template <>
struct Desc<VCSHookInfo> {
  static constexpr std::string_view kName = "VCSHookInfo";
  static constexpr auto Members() {
    using R = VCSHookInfo;
    return std::tuple{M("name", "name,omitempty", &R::name),
                      M("phase", "phase,omitempty", &R::phase),
                      M("budget_ms", "budget_ms,omitempty", &R::budget_ms),
                      M("elapsed_ms", "elapsed_ms,omitempty", &R::elapsed_ms),
                      M("phase_elapsed_ms", "phase_elapsed_ms,omitempty", &R::phase_elapsed_ms),
                      M("git_spawns", "git_spawns,omitempty", &R::git_spawns),
                      M("cut_short", "cut_short,omitempty", &R::cut_short)};
  }
};
template <>
struct Desc<VCSInfo> {
  static constexpr std::string_view kName = "VCSInfo";
  static constexpr auto Members() {
    using R = VCSInfo;
    return std::tuple{M("ref", "ref,omitempty", &R::ref),
                      M("repository", "repository,omitempty", &R::repository),
                      M("attribution", "attribution,omitempty", &R::attribution),
                      M("hook", "hook,omitempty", &R::hook)};
  }
};
template <>
struct Desc<GenAIAgentInfo> {
  static constexpr std::string_view kName = "GenAIAgentInfo";
  static constexpr auto Members() {
    using R = GenAIAgentInfo;
    return std::tuple{M("description", "description,omitempty", &R::description),
                      M("id", "id,omitempty", &R::id), M("name", "name,omitempty", &R::name),
                      M("version", "version,omitempty", &R::version)};
  }
};
template <>
struct Desc<GenAIContextInfo> {
  static constexpr std::string_view kName = "GenAIContextInfo";
  static constexpr auto Members() {
    using R = GenAIContextInfo;
    return std::tuple{M("used_tokens", "used_tokens,omitempty", &R::used_tokens),
                      M("limit_tokens", "limit_tokens,omitempty", &R::limit_tokens)};
  }
};
template <>
struct Desc<GenAIConversationInfo> {
  static constexpr std::string_view kName = "GenAIConversationInfo";
  static constexpr auto Members() {
    using R = GenAIConversationInfo;
    return std::tuple{M("id", "id,omitempty", &R::id)};
  }
};
template <>
struct Desc<GenAIDataSourceInfo> {
  static constexpr std::string_view kName = "GenAIDataSourceInfo";
  static constexpr auto Members() {
    using R = GenAIDataSourceInfo;
    return std::tuple{M("id", "id,omitempty", &R::id)};
  }
};
template <>
struct Desc<GenAIEmbeddingsInfo> {
  static constexpr std::string_view kName = "GenAIEmbeddingsInfo";
  static constexpr auto Members() {
    using R = GenAIEmbeddingsInfo;
    return std::tuple{M("dimension_count", "dimension_count,omitempty", &R::dimension_count)};
  }
};
template <>
struct Desc<GenAIEvaluationScoreInfo> {
  static constexpr std::string_view kName = "GenAIEvaluationScoreInfo";
  static constexpr auto Members() {
    using R = GenAIEvaluationScoreInfo;
    return std::tuple{M("label", "label,omitempty", &R::label),
                      M("value", "value,omitempty", &R::value)};
  }
};
template <>
struct Desc<GenAIEvaluationInfo> {
  static constexpr std::string_view kName = "GenAIEvaluationInfo";
  static constexpr auto Members() {
    using R = GenAIEvaluationInfo;
    return std::tuple{M("explanation", "explanation,omitempty", &R::explanation),
                      M("name", "name,omitempty", &R::name),
                      M("score", "score,omitempty", &R::score)};
  }
};
template <>
struct Desc<GenAIInputInfo> {
  static constexpr std::string_view kName = "GenAIInputInfo";
  static constexpr auto Members() {
    using R = GenAIInputInfo;
    return std::tuple{M("messages", "messages,omitempty", &R::messages)};
  }
};
template <>
struct Desc<GenAIOperationInfo> {
  static constexpr std::string_view kName = "GenAIOperationInfo";
  static constexpr auto Members() {
    using R = GenAIOperationInfo;
    return std::tuple{M("name", "name,omitempty", &R::name)};
  }
};
template <>
struct Desc<GenAIOutputInfo> {
  static constexpr std::string_view kName = "GenAIOutputInfo";
  static constexpr auto Members() {
    using R = GenAIOutputInfo;
    return std::tuple{M("messages", "messages,omitempty", &R::messages),
                      M("type", "type,omitempty", &R::type)};
  }
};
template <>
struct Desc<GenAIPromptInfo> {
  static constexpr std::string_view kName = "GenAIPromptInfo";
  static constexpr auto Members() {
    using R = GenAIPromptInfo;
    return std::tuple{M("name", "name,omitempty", &R::name)};
  }
};
template <>
struct Desc<GenAIProviderInfo> {
  static constexpr std::string_view kName = "GenAIProviderInfo";
  static constexpr auto Members() {
    using R = GenAIProviderInfo;
    return std::tuple{M("name", "name,omitempty", &R::name)};
  }
};
template <>
struct Desc<GenAIRequestInfo> {
  static constexpr std::string_view kName = "GenAIRequestInfo";
  static constexpr auto Members() {
    using R = GenAIRequestInfo;
    return std::tuple{M("choice_count", "choice_count,omitempty", &R::choice_count),
                      M("encoding_formats", "encoding_formats,omitempty", &R::encoding_formats),
                      M("frequency_penalty", "frequency_penalty,omitempty", &R::frequency_penalty),
                      M("max_tokens", "max_tokens,omitempty", &R::max_tokens),
                      M("model", "model,omitempty", &R::model),
                      M("presence_penalty", "presence_penalty,omitempty", &R::presence_penalty),
                      M("seed", "seed,omitempty", &R::seed),
                      M("stop_sequences", "stop_sequences,omitempty", &R::stop_sequences),
                      M("stream", "stream,omitempty", &R::stream),
                      M("temperature", "temperature,omitempty", &R::temperature),
                      M("top_k", "top_k,omitempty", &R::top_k),
                      M("top_p", "top_p,omitempty", &R::top_p)};
  }
};
template <>
struct Desc<GenAIResponseInfo> {
  static constexpr std::string_view kName = "GenAIResponseInfo";
  static constexpr auto Members() {
    using R = GenAIResponseInfo;
    return std::tuple{
        M("finish_reasons", "finish_reasons,omitempty", &R::finish_reasons),
        M("id", "id,omitempty", &R::id), M("model", "model,omitempty", &R::model),
        M("time_to_first_chunk", "time_to_first_chunk,omitempty", &R::time_to_first_chunk)};
  }
};
template <>
struct Desc<GenAIRetrievalInfo> {
  static constexpr std::string_view kName = "GenAIRetrievalInfo";
  static constexpr auto Members() {
    using R = GenAIRetrievalInfo;
    return std::tuple{M("documents", "documents,omitempty", &R::documents),
                      M("query_text", "query_text,omitempty", &R::query_text)};
  }
};
template <>
struct Desc<GenAITokenInfo> {
  static constexpr std::string_view kName = "GenAITokenInfo";
  static constexpr auto Members() {
    using R = GenAITokenInfo;
    return std::tuple{M("type", "type,omitempty", &R::type)};
  }
};
template <>
struct Desc<GenAIToolCallInfo> {
  static constexpr std::string_view kName = "GenAIToolCallInfo";
  static constexpr auto Members() {
    using R = GenAIToolCallInfo;
    return std::tuple{M("arguments", "arguments,omitempty", &R::arguments),
                      M("id", "id,omitempty", &R::id), M("result", "result,omitempty", &R::result),
                      M("result_text", "-", &R::result_text, "result_text"),
                      M("arguments_text", "-", &R::arguments_text, "arguments_text", "v2.2")};
  }
};
template <>
struct Desc<GenAIToolInfo> {
  static constexpr std::string_view kName = "GenAIToolInfo";
  static constexpr auto Members() {
    using R = GenAIToolInfo;
    return std::tuple{M("call", "call,omitempty", &R::call),
                      M("definitions", "definitions,omitempty", &R::definitions),
                      M("description", "description,omitempty", &R::description),
                      M("name", "name,omitempty", &R::name), M("type", "type,omitempty", &R::type)};
  }
};
template <>
struct Desc<GenAIUsageCacheCreationInfo> {
  static constexpr std::string_view kName = "GenAIUsageCacheCreationInfo";
  static constexpr auto Members() {
    using R = GenAIUsageCacheCreationInfo;
    return std::tuple{M("input_tokens", "input_tokens,omitempty", &R::input_tokens),
                      M("ephemeral_1h_input_tokens", "ephemeral_1h_input_tokens,omitempty",
                        &R::ephemeral_1h_input_tokens)};
  }
};
template <>
struct Desc<GenAIUsageCacheReadInfo> {
  static constexpr std::string_view kName = "GenAIUsageCacheReadInfo";
  static constexpr auto Members() {
    using R = GenAIUsageCacheReadInfo;
    return std::tuple{M("input_tokens", "input_tokens,omitempty", &R::input_tokens)};
  }
};
template <>
struct Desc<GenAIUsageReasoningInfo> {
  static constexpr std::string_view kName = "GenAIUsageReasoningInfo";
  static constexpr auto Members() {
    using R = GenAIUsageReasoningInfo;
    return std::tuple{M("output_tokens", "output_tokens,omitempty", &R::output_tokens)};
  }
};
template <>
struct Desc<GenAIUsageInfo> {
  static constexpr std::string_view kName = "GenAIUsageInfo";
  static constexpr auto Members() {
    using R = GenAIUsageInfo;
    return std::tuple{M("cache_creation", "cache_creation,omitempty", &R::cache_creation),
                      M("cache_read", "cache_read,omitempty", &R::cache_read),
                      M("cost_usd", "cost_usd,omitempty", &R::cost_usd),
                      M("input_tokens", "input_tokens,omitempty", &R::input_tokens),
                      M("output_tokens", "output_tokens,omitempty", &R::output_tokens),
                      M("reasoning", "reasoning,omitempty", &R::reasoning)};
  }
};
template <>
struct Desc<GenAIWorkflowInfo> {
  static constexpr std::string_view kName = "GenAIWorkflowInfo";
  static constexpr auto Members() {
    using R = GenAIWorkflowInfo;
    return std::tuple{M("name", "name,omitempty", &R::name)};
  }
};
template <>
struct Desc<GenAIInfo> {
  static constexpr std::string_view kName = "GenAIInfo";
  static constexpr auto Members() {
    using R = GenAIInfo;
    return std::tuple{
        M("agent", "agent,omitempty", &R::agent),
        M("context", "context,omitempty", &R::context),
        M("conversation", "conversation,omitempty", &R::conversation),
        M("data_source", "data_source,omitempty", &R::data_source),
        M("embeddings", "embeddings,omitempty", &R::embeddings),
        M("evaluation", "evaluation,omitempty", &R::evaluation),
        M("input", "input,omitempty", &R::input),
        M("operation", "operation,omitempty", &R::operation),
        M("output", "output,omitempty", &R::output),
        M("prompt", "prompt,omitempty", &R::prompt),
        M("provider", "provider,omitempty", &R::provider),
        M("request", "request,omitempty", &R::request),
        M("response", "response,omitempty", &R::response),
        M("retrieval", "retrieval,omitempty", &R::retrieval),
        M("system_instructions", "system_instructions,omitempty", &R::system_instructions),
        M("system_instructions_text", "-", &R::system_instructions_text,
          "system_instructions_text"),
        M("token", "token,omitempty", &R::token),
        M("tool", "tool,omitempty", &R::tool),
        M("usage", "usage,omitempty", &R::usage),
        M("workflow", "workflow,omitempty", &R::workflow)};
  }
};
template <>
struct Desc<Event> {
  static constexpr std::string_view kName = "Event";
  static constexpr auto Members() {
    using R = Event;
    return std::tuple{M("timestamp", "timestamp", &R::timestamp),
                      M("sequence", "sequence,omitempty", &R::sequence),
                      M("vendor", "vendor", &R::vendor),
                      M("product", "product", &R::product),
                      M("schema_version", "schema_version", &R::schema_version),
                      M("event", "event", &R::event),
                      Named("severity", "severity", &R::severity),
                      M("endpoint", "endpoint", &R::endpoint),
                      M("user", "user", &R::user),
                      M("harness", "harness", &R::harness),
                      Named("origin", "origin,omitempty", &R::origin),
                      M("error", "error,omitempty", &R::error),
                      M("run", "run,omitempty", &R::run),
                      M("session", "session,omitempty", &R::session),
                      M("handoff", "handoff,omitempty", &R::handoff),
                      M("share", "share,omitempty", &R::share),
                      M("trace", "trace,omitempty", &R::trace),
                      M("jsonrpc", "jsonrpc,omitempty", &R::jsonrpc),
                      M("network", "network,omitempty", &R::network),
                      M("rpc", "rpc,omitempty", &R::rpc),
                      M("server", "server,omitempty", &R::server),
                      M("client", "client,omitempty", &R::client),
                      M("tool", "tool,omitempty", &R::tool),
                      M("file", "file,omitempty", &R::file),
                      M("command", "command,omitempty", &R::command),
                      M("mcp", "mcp,omitempty", &R::mcp),
                      M("approval", "approval,omitempty", &R::approval),
                      M("policy", "policy,omitempty", &R::policy),
                      M("prompt", "prompt,omitempty", &R::prompt),
                      M("turn", "turn,omitempty", &R::turn),
                      M("system_context", "system_context,omitempty", &R::system_context),
                      M("content", "content,omitempty", &R::content),
                      M("destination", "destination,omitempty", &R::destination),
                      M("health", "health,omitempty", &R::health),
                      M("user_agent", "user_agent,omitempty", &R::user_agent),
                      M("vcs", "vcs,omitempty", &R::vcs),
                      M("gen_ai", "gen_ai,omitempty", &R::gen_ai),
                      M("model", "model,omitempty", &R::model),
                      M("repository", "repository,omitempty", &R::repository),
                      M("branch", "branch,omitempty", &R::branch),
                      M("message", "message,omitempty", &R::message),
                      M("raw", "raw,omitempty", &R::raw),
                      M("truncated", "field_truncated,omitempty", &R::truncated),
                      Unexported("written", &R::written)};
  }
};

template <class T>
concept Record = requires {
  Desc<T>::Members();
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <Record R>
const std::string& KeyOf() {
  static const std::string key = EventTypeKey(Desc<R>::kName);
  return key;
}

// ---------------------------------------------------------------------------
// The schema.

template <Record R>
void AddRecord(Schema& s);

template <class T>
HostType TypeOf(Schema& s) {
  using K = HostType::Kind;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BoxedText>) {
    return HostType::Of(K::kString);
  } else if constexpr (std::is_same_v<T, bool>) {
    return HostType::Of(K::kBool);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return HostType::Of(K::kInt);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return HostType::Of(K::kUint);
  } else if constexpr (std::is_same_v<T, double>) {
    return HostType::Of(K::kDouble);
  } else if constexpr (IsOptional<T>::value) {
    return HostType::Pointer(TypeOf<typename T::value_type>(s));
  } else if constexpr (IsVector<T>::value) {
    return HostType::List(TypeOf<typename T::value_type>(s));
  } else if constexpr (IsMap<T>::value) {
    return HostType::Map(TypeOf<typename T::key_type>(s), TypeOf<typename T::mapped_type>(s));
  } else if constexpr (Record<T>) {
    AddRecord<T>(s);
    return HostType::Record(KeyOf<T>());
  } else {
    // json::Value, and the pair an internal member keeps: no expression form.
    return HostType::Of(K::kUntyped);
  }
}

// True when the logged members of the table are, in order, the members of
// the record's JsonFields with the same keys and omit rules: a member added
// to the log but not here fails the build.
// Records without a JSON mapping pass trivially, so the mappings must be in
// sight here or the check would silently check nothing.
static_assert(json::Record<Event>, "event_json.h must be included for the JsonFields check");
template <Record R>
constexpr bool AgreesWithJson() {
  if constexpr (!json::Record<R>) {
    return true;
  } else {
    std::string_view tags[64];
    size_t n = 0;
    std::apply(
        [&](const auto&... m) {
          ((m.form != Form::kUnexported && m.json != "-" ? (void)(tags[n++] = m.json) : (void)0),
           ...);
        },
        Desc<R>::Members());
    bool ok = true;
    size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (k >= n) {
              ok = false;
              return;
            }
            std::string_view tag = tags[k++];
            std::string_view key = tag.substr(0, tag.find(','));
            bool omit = tag.ends_with(",omitempty");
            if (key != field.key || omit != (field.omit == json::kOmitEmpty)) ok = false;
          };
          (one(f), ...);
        },
        JsonFields(json::Tag<R>{}));
    return ok && k == n;
  }
}

template <Record R>
void AddRecord(Schema& s) {
  static_assert(AgreesWithJson<R>(), "the member table disagrees with the record's JsonFields");
  const std::string& key = KeyOf<R>();
  if (s.Find(key)) return;
  // Listed before its members so that a member referring back stops here.
  size_t at = s.types.size();
  s.types.push_back(RecordType{std::string(kEventPackage), std::string(Desc<R>::kName), {}});
  std::vector<MemberDecl> members;
  std::apply(
      [&](const auto&... m) {
        auto add = [&](const auto& mem) {
          using T = std::remove_cvref_t<decltype(std::declval<const R&>().*(mem.ptr))>;
          MemberDecl d;
          d.name = std::string(mem.name);
          d.exported = mem.form != Form::kUnexported;
          if (d.exported) d.json = std::string(mem.json);
          if (!mem.cel.empty()) d.cel = std::string(mem.cel);
          d.spec = std::string(mem.spec);
          d.type = mem.form == Form::kNamedText ? HostType::Of(HostType::Kind::kNamedString)
                                                : TypeOf<T>(s);
          members.push_back(std::move(d));
        };
        (add(m), ...);
      },
      Desc<R>::Members());
  s.types[at].members = std::move(members);
}

// ---------------------------------------------------------------------------
// Host records over the event.

template <Record R>
class RecordOf;

// Where a value sits in the event: the JSON path of the member and the
// lists the decoded line held empty. Items of lists have no path.
struct Where {
  const PresentLists* present = nullptr;
  std::string path;

  Where Child(std::string_view json_tag) const {
    if (present == nullptr || present->empty()) return {};
    Where w{present, path};
    if (!w.path.empty()) w.path += '.';
    w.path += json_tag.substr(0, json_tag.find(','));
    return w;
  }
};

// The value of one member; `owner` keeps the event alive for aliased texts.
template <class T>
HostValue ValueOf(const std::shared_ptr<const void>& owner, const T& v, const Where& where = {}) {
  if constexpr (std::is_same_v<T, std::string>) {
    return HostValue::String(std::shared_ptr<const std::string>(owner, &v));
  } else if constexpr (std::is_same_v<T, BoxedText>) {
    // The empty text of an unset member is a static that outlives the event.
    return HostValue::String(std::shared_ptr<const std::string>(owner, &v.str()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return HostValue::Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return HostValue::Int(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return HostValue::Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return HostValue::Double(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return HostValue::Absent();
    return ValueOf(owner, *v, where);
  } else if constexpr (IsVector<T>::value) {
    // An empty list is absent unless the decoded line held it.
    if (v.empty()) {
      if (where.present != nullptr && where.present->Has(where.path)) return HostValue::List({});
      return HostValue::Absent();
    }
    std::vector<HostValue> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(ValueOf(owner, item));
    return HostValue::List(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return HostValue::Absent();
    HostValue out;
    out.kind = HostValue::Kind::kMap;
    out.entries.reserve(v.size());
    for (const auto& [k, val] : v) out.entries.emplace_back(ValueOf(owner, k), ValueOf(owner, val));
    return out;
  } else if constexpr (Record<T>) {
    return HostValue::Record(std::make_shared<const RecordOf<T>>(owner, &v, where));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    if (v.is_null()) return HostValue::Absent();
    HostValue out;
    out.kind = HostValue::Kind::kUntyped;
    return out;
  } else {
    HostValue out;
    out.kind = HostValue::Kind::kUntyped;
    return out;
  }
}

// One record of the event. Its member values are built together on the
// first read (once, also when several evaluations read it at the same time)
// and kept; a sub-record's own members wait for its first read.
template <Record R>
class RecordOf final : public HostRecord {
 public:
  RecordOf(std::shared_ptr<const void> owner, const R* rec, Where where)
      : owner_(std::move(owner)), rec_(rec), where_(std::move(where)) {}

  std::string_view TypeKey() const override { return KeyOf<R>(); }
  const R* rec() const { return rec_; }

  const HostValue& Member(size_t index) const override {
    static const HostValue kAbsent;
    if (!built_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!built_.load(std::memory_order_relaxed)) {
        Build();
        built_.store(true, std::memory_order_release);
      }
    }
    if (index >= members_.size()) return kAbsent;
    return members_[index];
  }

 private:
  void Build() const {
    std::apply(
        [&](const auto&... m) {
          members_.reserve(sizeof...(m));
          (members_.push_back(ValueOf(owner_, rec_->*(m.ptr), where_.Child(m.json))), ...);
        },
        Desc<R>::Members());
  }

  std::shared_ptr<const void> owner_;
  const R* rec_;
  Where where_;
  mutable std::atomic<bool> built_{false};
  mutable std::mutex mu_;
  mutable std::vector<HostValue> members_;
};

}  // namespace

std::string EventTypeKey(std::string_view name) {
  return std::string(kEventPackage) + "." + std::string(name);
}

Schema EventSchema() {
  Schema s;
  s.root = KeyOf<Event>();
  AddRecord<Event>(s);
  return s;
}

std::shared_ptr<const HostRecord> EventRecord(std::shared_ptr<const Event> event) {
  if (!event) return nullptr;
  const Event* rec = event.get();
  return std::make_shared<const RecordOf<Event>>(std::move(event), rec,
                                                 Where{&rec->present_lists, ""});
}

const Event* EventOf(const HostRecord& record) {
  if (auto* r = dynamic_cast<const RecordOf<Event>*>(&record)) return r->rec();
  return nullptr;
}

}  // namespace wispen::morvellanobserve::threatrules
