#include "pkg/morvellanobserve/threatrules/engine/event_record.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

// ---------------------------------------------------------------------------
// Member tables: every member of every record in declaration order, as plain
// rows built at compile time. The schema and the host records walk the rows
// at run time; the code that depends on a member's type is compiled once per
// type (TypeOps), and a member adds only its row and the accessor that finds
// it in its record.

enum class Form {
  kPlain,
  kNamedText,   // a named text type (Severity, Origin)
  kUnexported,  // internal state: no json tag, not visible
};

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

// What the schema and the host records do with a member of one type.
struct TypeOps {
  HostType (*type)(Schema& s);
  HostValue (*value)(const std::shared_ptr<const void>& owner, const void* v, const Where& where);
  bool (*sizes)(const void* v, int depth, uint64_t counters[4], const HostRecord::SizedMembers& of);
};

template <class T>
HostType TypeOfMember(Schema& s);
template <class T>
HostValue ValueOfMember(const std::shared_ptr<const void>& owner, const void* v,
                        const Where& where);

template <class T>
bool SizesOfMember(const void* v, int depth, uint64_t counters[4], const HostRecord::SizedMembers& of);

template <class T>
inline constexpr TypeOps kOps{&TypeOfMember<T>, &ValueOfMember<T>, &SizesOfMember<T>};

// One member: its name, its tags, its type's operations and the accessor
// that finds it in a record.
struct Row {
  std::string_view name;
  std::string_view json;
  std::string_view cel;
  std::string_view spec;
  Form form;
  const TypeOps* ops;
  const void* (*field)(const void* rec);
};

template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto P>
const void* FieldAt(const void* rec) {
  using R = typename MemberPointer<decltype(P)>::Record;
  return &(static_cast<const R*>(rec)->*P);
}

template <auto P>
constexpr Row MakeRow(std::string_view name, std::string_view json, std::string_view cel,
                      std::string_view spec, Form form) {
  using T = typename MemberPointer<decltype(P)>::Type;
  return Row{name, json, cel, spec, form, &kOps<T>, &FieldAt<P>};
}

template <auto P>
constexpr Row M(std::string_view name, std::string_view json, std::string_view cel = {},
                std::string_view spec = {}) {
  return MakeRow<P>(name, json, cel, spec, Form::kPlain);
}

template <auto P>
constexpr Row Named(std::string_view name, std::string_view json) {
  return MakeRow<P>(name, json, {}, {}, Form::kNamedText);
}

template <auto P>
constexpr Row Unexported(std::string_view name) {
  return MakeRow<P>(name, {}, {}, {}, Form::kUnexported);
}

// Desc<R>::kName and Desc<R>::Members() for each record type R.
template <class R>
struct Desc {};

template <>
struct Desc<ParsedFileEffect> {
  static constexpr std::string_view kName = "ParsedFileEffect";
  static constexpr auto Members() {
    using R = ParsedFileEffect;
    return std::array{M<&R::path>("path", "path"), M<&R::op>("op", "op")};
  }
};
template <>
struct Desc<ParsedFileRead> {
  static constexpr std::string_view kName = "ParsedFileRead";
  static constexpr auto Members() {
    using R = ParsedFileRead;
    return std::array{M<&R::path>("path", "path"), M<&R::via>("via", "via")};
  }
};
template <>
struct Desc<ParsedSocketRedirect> {
  static constexpr std::string_view kName = "ParsedSocketRedirect";
  static constexpr auto Members() {
    using R = ParsedSocketRedirect;
    return std::array{M<&R::path>("path", "path"), M<&R::op>("op", "op")};
  }
};
template <>
struct Desc<ParsedPackageInstall> {
  static constexpr std::string_view kName = "ParsedPackageInstall";
  static constexpr auto Members() {
    using R = ParsedPackageInstall;
    return std::array{M<&R::ecosystem>("ecosystem", "ecosystem"),
                      M<&R::spec>("spec", "spec"),
                      M<&R::name>("name", "name"),
                      M<&R::version>("version", "version"),
                      M<&R::source>("source", "source"),
                      M<&R::registry>("registry", "registry")};
  }
};
template <>
struct Desc<ParsedCommand> {
  static constexpr std::string_view kName = "ParsedCommand";
  static constexpr auto Members() {
    using R = ParsedCommand;
    return std::array{M<&R::name>("name", "name"),
                      M<&R::argv>("argv", "argv"),
                      M<&R::argv_raw>("argv_raw", "argv_raw"),
                      M<&R::args>("args", "args", "", "v2.0"),
                      M<&R::env>("env", "env"),
                      M<&R::file_effects>("file_effects", "file_effects"),
                      M<&R::file_writes>("file_writes", "file_writes", "", "v2.0"),
                      M<&R::cwd>("cwd", "cwd", "", "v2.0"),
                      M<&R::file_reads>("file_reads", "file_reads", "", "v2.0"),
                      M<&R::script_sends>("script_sends", "script_sends", "", "v2.0"),
                      M<&R::socket_redirects>("socket_redirects", "socket_redirects", "", "v2.0"),
                      M<&R::package_installs>("package_installs", "package_installs", "", "v2.3"),
                      M<&R::pipeline>("pipeline", "pipeline"),
                      M<&R::stage>("stage", "stage"),
                      M<&R::earlier_stages>("earlier_stages", "earlier_stages", "", "v2.0"),
                      M<&R::later_stages>("later_stages", "later_stages", "", "v2.0"),
                      M<&R::nested>("nested", "nested"),
                      M<&R::runs_read>("runs_read", "runs_read", "", "v2.0"),
                      M<&R::span>("span", "span", "", "v2.0")};
  }
};
template <>
struct Desc<EventInfo> {
  static constexpr std::string_view kName = "EventInfo";
  static constexpr auto Members() {
    using R = EventInfo;
    return std::array{M<&R::id>("id", "id,omitempty"), M<&R::kind>("kind", "kind"),
                      M<&R::action>("action", "action"),
                      M<&R::category>("category", "category,omitempty"),
                      M<&R::fidelity>("fidelity", "fidelity,omitempty")};
  }
};
template <>
struct Desc<EndpointInfo> {
  static constexpr std::string_view kName = "EndpointInfo";
  static constexpr auto Members() {
    using R = EndpointInfo;
    return std::array{M<&R::hostname>("hostname", "hostname,omitempty"), M<&R::os>("os", "os"),
                      M<&R::agent_version>("agent_version", "agent_version,omitempty")};
  }
};
template <>
struct Desc<UserInfo> {
  static constexpr std::string_view kName = "UserInfo";
  static constexpr auto Members() {
    using R = UserInfo;
    return std::array{M<&R::name>("name", "name,omitempty"), M<&R::uid>("uid", "uid,omitempty")};
  }
};
template <>
struct Desc<HarnessInfo> {
  static constexpr std::string_view kName = "HarnessInfo";
  static constexpr auto Members() {
    using R = HarnessInfo;
    return std::array{M<&R::name>("name", "name"),
                      M<&R::version>("version", "version,omitempty"),
                      M<&R::executable_path>("executable_path", "executable_path,omitempty"),
                      M<&R::config_path>("config_path", "config_path,omitempty"),
                      M<&R::profile>("profile", "profile,omitempty"),
                      M<&R::collection_method>("collection_method", "collection_method,omitempty")};
  }
};
template <>
struct Desc<ErrorInfo> {
  static constexpr std::string_view kName = "ErrorInfo";
  static constexpr auto Members() {
    using R = ErrorInfo;
    return std::array{M<&R::type>("type", "type,omitempty")};
  }
};
template <>
struct Desc<RunInfo> {
  static constexpr std::string_view kName = "RunInfo";
  static constexpr auto Members() {
    using R = RunInfo;
    return std::array{M<&R::provider>("provider", "provider,omitempty"),
                      M<&R::run_id>("run_id", "run_id,omitempty"),
                      M<&R::run_attempt>("run_attempt", "run_attempt,omitempty"),
                      M<&R::workflow>("workflow", "workflow,omitempty"),
                      M<&R::job>("job", "job,omitempty"),
                      M<&R::event_name>("event_name", "event_name,omitempty"),
                      M<&R::commit>("commit", "commit,omitempty"),
                      M<&R::repository>("repository", "repository,omitempty"),
                      M<&R::branch>("branch", "branch,omitempty"),
                      M<&R::pr>("pr", "pr,omitempty"),
                      M<&R::pr_number>("pr_number", "pr_number,omitempty"),
                      M<&R::actor>("actor", "actor,omitempty"),
                      M<&R::ephemeral>("ephemeral", "ephemeral,omitempty")};
  }
};
template <>
struct Desc<SessionInfo> {
  static constexpr std::string_view kName = "SessionInfo";
  static constexpr auto Members() {
    using R = SessionInfo;
    return std::array{M<&R::id>("id", "id,omitempty"),
                      M<&R::working_directory>("working_directory", "working_directory,omitempty")};
  }
};
template <>
struct Desc<HandoffInfo> {
  static constexpr std::string_view kName = "HandoffInfo";
  static constexpr auto Members() {
    using R = HandoffInfo;
    return std::array{M<&R::source_harness>("source_harness", "source_harness,omitempty"),
                      M<&R::source_session_id>("source_session_id", "source_session_id,omitempty")};
  }
};
template <>
struct Desc<ShareInfo> {
  static constexpr std::string_view kName = "ShareInfo";
  static constexpr auto Members() {
    using R = ShareInfo;
    return std::array{M<&R::visibility>("visibility", "visibility,omitempty")};
  }
};
template <>
struct Desc<TraceInfo> {
  static constexpr std::string_view kName = "TraceInfo";
  static constexpr auto Members() {
    using R = TraceInfo;
    return std::array{M<&R::id>("id", "id,omitempty"),
                      M<&R::span_id>("span_id", "span_id,omitempty"),
                      M<&R::parent_span_id>("parent_span_id", "parent_span_id,omitempty")};
  }
};
template <>
struct Desc<JSONRPCRequestInfo> {
  static constexpr std::string_view kName = "JSONRPCRequestInfo";
  static constexpr auto Members() {
    using R = JSONRPCRequestInfo;
    return std::array{M<&R::id>("id", "id,omitempty")};
  }
};
template <>
struct Desc<JSONRPCProtocolInfo> {
  static constexpr std::string_view kName = "JSONRPCProtocolInfo";
  static constexpr auto Members() {
    using R = JSONRPCProtocolInfo;
    return std::array{M<&R::version>("version", "version,omitempty")};
  }
};
template <>
struct Desc<JSONRPCInfo> {
  static constexpr std::string_view kName = "JSONRPCInfo";
  static constexpr auto Members() {
    using R = JSONRPCInfo;
    return std::array{M<&R::request>("request", "request,omitempty"),
                      M<&R::protocol>("protocol", "protocol,omitempty")};
  }
};
template <>
struct Desc<NetworkProtocolInfo> {
  static constexpr std::string_view kName = "NetworkProtocolInfo";
  static constexpr auto Members() {
    using R = NetworkProtocolInfo;
    return std::array{M<&R::name>("name", "name,omitempty"),
                      M<&R::version>("version", "version,omitempty")};
  }
};
template <>
struct Desc<NetworkInfo> {
  static constexpr std::string_view kName = "NetworkInfo";
  static constexpr auto Members() {
    using R = NetworkInfo;
    return std::array{M<&R::protocol>("protocol", "protocol,omitempty"),
                      M<&R::transport>("transport", "transport,omitempty")};
  }
};
template <>
struct Desc<RPCResponseInfo> {
  static constexpr std::string_view kName = "RPCResponseInfo";
  static constexpr auto Members() {
    using R = RPCResponseInfo;
    return std::array{M<&R::status_code>("status_code", "status_code,omitempty")};
  }
};
template <>
struct Desc<RPCInfo> {
  static constexpr std::string_view kName = "RPCInfo";
  static constexpr auto Members() {
    using R = RPCInfo;
    return std::array{M<&R::response>("response", "response,omitempty")};
  }
};
template <>
struct Desc<ServerInfo> {
  static constexpr std::string_view kName = "ServerInfo";
  static constexpr auto Members() {
    using R = ServerInfo;
    return std::array{M<&R::address>("address", "address,omitempty"),
                      M<&R::port>("port", "port,omitempty")};
  }
};
template <>
struct Desc<ClientInfo> {
  static constexpr std::string_view kName = "ClientInfo";
  static constexpr auto Members() {
    using R = ClientInfo;
    return std::array{M<&R::address>("address", "address,omitempty")};
  }
};
template <>
struct Desc<ToolInfo> {
  static constexpr std::string_view kName = "ToolInfo";
  static constexpr auto Members() {
    using R = ToolInfo;
    return std::array{M<&R::name>("name", "name,omitempty"),
                      M<&R::command>("command", "command,omitempty"),
                      M<&R::path>("path", "path,omitempty"),
                      M<&R::argument>("argument", "argument,omitempty", "-")};
  }
};
template <>
struct Desc<FileInfo> {
  static constexpr std::string_view kName = "FileInfo";
  static constexpr auto Members() {
    using R = FileInfo;
    return std::array{M<&R::path>("path", "path,omitempty"),
                      M<&R::operation>("operation", "operation,omitempty"),
                      M<&R::language>("language", "language,omitempty"),
                      M<&R::diff_hash>("diff_hash", "diff_hash,omitempty"),
                      M<&R::diff_bytes>("diff_bytes", "diff_bytes,omitempty"),
                      M<&R::diff>("diff", "diff,omitempty")};
  }
};
template <>
struct Desc<CommandInfo> {
  static constexpr std::string_view kName = "CommandInfo";
  static constexpr auto Members() {
    using R = CommandInfo;
    return std::array{
        M<&R::command>("command", "command,omitempty"),
        M<&R::exit_code>("exit_code", "exit_code,omitempty"),
        M<&R::duration_ms>("duration_ms", "duration_ms,omitempty"),
        M<&R::output>("output", "output,omitempty"),
        M<&R::parsed_commands>("parsed_commands", "-", "parsed_commands", "v1.2"),
        M<&R::parsed_incomplete>("parsed_incomplete", "-", "parsed_incomplete", "v2.0")};
  }
};
template <>
struct Desc<MCPMethodInfo> {
  static constexpr std::string_view kName = "MCPMethodInfo";
  static constexpr auto Members() {
    using R = MCPMethodInfo;
    return std::array{M<&R::name>("name", "name,omitempty")};
  }
};
template <>
struct Desc<MCPProtocolInfo> {
  static constexpr std::string_view kName = "MCPProtocolInfo";
  static constexpr auto Members() {
    using R = MCPProtocolInfo;
    return std::array{M<&R::version>("version", "version,omitempty")};
  }
};
template <>
struct Desc<MCPResourceInfo> {
  static constexpr std::string_view kName = "MCPResourceInfo";
  static constexpr auto Members() {
    using R = MCPResourceInfo;
    return std::array{M<&R::uri>("uri", "uri,omitempty")};
  }
};
template <>
struct Desc<MCPSessionInfo> {
  static constexpr std::string_view kName = "MCPSessionInfo";
  static constexpr auto Members() {
    using R = MCPSessionInfo;
    return std::array{M<&R::id>("id", "id,omitempty")};
  }
};
template <>
struct Desc<MCPInfo> {
  static constexpr std::string_view kName = "MCPInfo";
  static constexpr auto Members() {
    using R = MCPInfo;
    return std::array{M<&R::server>("server", "server,omitempty"),
                      M<&R::tool>("tool", "tool,omitempty"),
                      M<&R::method>("method", "method,omitempty"),
                      M<&R::protocol>("protocol", "protocol,omitempty"),
                      M<&R::resource>("resource", "resource,omitempty"),
                      M<&R::session>("session", "session,omitempty")};
  }
};
template <>
struct Desc<ApprovalInfo> {
  static constexpr std::string_view kName = "ApprovalInfo";
  static constexpr auto Members() {
    using R = ApprovalInfo;
    return std::array{M<&R::required>("required", "required,omitempty"),
                      M<&R::decision>("decision", "decision,omitempty"),
                      M<&R::reason>("reason", "reason,omitempty")};
  }
};
template <>
struct Desc<PolicyInfo> {
  static constexpr std::string_view kName = "PolicyInfo";
  static constexpr auto Members() {
    using R = PolicyInfo;
    return std::array{M<&R::id>("id", "id,omitempty"), M<&R::name>("name", "name,omitempty"),
                      M<&R::decision>("decision", "decision,omitempty"),
                      M<&R::enforcement>("enforcement", "enforcement,omitempty"),
                      M<&R::reason>("reason", "reason,omitempty")};
  }
};
template <>
struct Desc<PromptInfo> {
  static constexpr std::string_view kName = "PromptInfo";
  static constexpr auto Members() {
    using R = PromptInfo;
    return std::array{M<&R::id>("id", "id,omitempty"), M<&R::text>("text", "text,omitempty")};
  }
};
template <>
struct Desc<TurnInfo> {
  static constexpr std::string_view kName = "TurnInfo";
  static constexpr auto Members() {
    using R = TurnInfo;
    return std::array{M<&R::status>("status", "status,omitempty")};
  }
};
template <>
struct Desc<SkillRefInfo> {
  static constexpr std::string_view kName = "SkillRefInfo";
  static constexpr auto Members() {
    using R = SkillRefInfo;
    return std::array{M<&R::skill_name>("skill_name", "skill_name,omitempty"),
                      M<&R::skill_name_hash>("skill_name_hash", "skill_name_hash,omitempty")};
  }
};
template <>
struct Desc<SystemContextInfo> {
  static constexpr std::string_view kName = "SystemContextInfo";
  static constexpr auto Members() {
    using R = SystemContextInfo;
    return std::array{M<&R::kind>("kind", "kind"), M<&R::source>("source", "source,omitempty"),
                      M<&R::skills>("skills", "skills,omitempty")};
  }
};
template <>
struct Desc<ContentExcerpt> {
  static constexpr std::string_view kName = "ContentExcerpt";
  static constexpr auto Members() {
    using R = ContentExcerpt;
    return std::array{M<&R::field>("field", "field"), M<&R::offset>("offset", "offset"),
                      M<&R::text>("text", "text"), M<&R::folded>("folded", "folded,omitempty")};
  }
};
template <>
struct Desc<ExcerptScanInfo> {
  static constexpr std::string_view kName = "ExcerptScanInfo";
  static constexpr auto Members() {
    using R = ExcerptScanInfo;
    return std::array{M<&R::plan>("plan", "plan"), M<&R::scanned>("scanned", "scanned"),
                      M<&R::complete>("complete", "complete"),
                      M<&R::candidates>("candidates", "candidates,omitempty")};
  }
};
template <>
struct Desc<ContentInfo> {
  static constexpr std::string_view kName = "ContentInfo";
  static constexpr auto Members() {
    using R = ContentInfo;
    return std::array{M<&R::retention>("retention", "retention"),
                      M<&R::included>("included", "included"),
                      M<&R::redacted>("redacted", "redacted,omitempty"),
                      M<&R::truncated>("truncated", "truncated,omitempty"),
                      M<&R::hash>("hash", "hash,omitempty"),
                      M<&R::bytes>("bytes", "bytes,omitempty"),
                      M<&R::excerpts>("excerpts", "excerpts,omitempty", "", "v2.1"),
                      M<&R::excerpt_scan>("excerpt_scan", "excerpt_scan,omitempty", "", "v2.1"),
                      Unexported<&R::redaction>("redaction")};
  }
};
template <>
struct Desc<DestinationInfo> {
  static constexpr std::string_view kName = "DestinationInfo";
  static constexpr auto Members() {
    using R = DestinationInfo;
    return std::array{M<&R::type>("type", "type,omitempty"), M<&R::mode>("mode", "mode,omitempty"),
                      M<&R::status>("status", "status,omitempty")};
  }
};
template <>
struct Desc<HealthInfo> {
  static constexpr std::string_view kName = "HealthInfo";
  static constexpr auto Members() {
    using R = HealthInfo;
    return std::array{M<&R::component>("component", "component,omitempty"),
                      M<&R::status>("status", "status,omitempty"),
                      M<&R::reason>("reason", "reason,omitempty")};
  }
};
template <>
struct Desc<UserAgentInfo> {
  static constexpr std::string_view kName = "UserAgentInfo";
  static constexpr auto Members() {
    using R = UserAgentInfo;
    return std::array{M<&R::name>("name", "name,omitempty"),
                      M<&R::version>("version", "version,omitempty")};
  }
};
template <>
struct Desc<VCSRefHeadInfo> {
  static constexpr std::string_view kName = "VCSRefHeadInfo";
  static constexpr auto Members() {
    using R = VCSRefHeadInfo;
    return std::array{M<&R::revision>("revision", "revision,omitempty"),
                      M<&R::name>("name", "name,omitempty"), M<&R::type>("type", "type,omitempty")};
  }
};
template <>
struct Desc<VCSRefInfo> {
  static constexpr std::string_view kName = "VCSRefInfo";
  static constexpr auto Members() {
    using R = VCSRefInfo;
    return std::array{M<&R::head>("head", "head,omitempty")};
  }
};
template <>
struct Desc<VCSRepositoryURLInfo> {
  static constexpr std::string_view kName = "VCSRepositoryURLInfo";
  static constexpr auto Members() {
    using R = VCSRepositoryURLInfo;
    return std::array{M<&R::full>("full", "full,omitempty")};
  }
};
template <>
struct Desc<VCSRepositoryInfo> {
  static constexpr std::string_view kName = "VCSRepositoryInfo";
  static constexpr auto Members() {
    using R = VCSRepositoryInfo;
    return std::array{M<&R::url>("url", "url,omitempty")};
  }
};
template <>
struct Desc<VCSAttributionInfo> {
  static constexpr std::string_view kName = "VCSAttributionInfo";
  static constexpr auto Members() {
    using R = VCSAttributionInfo;
    return std::array{M<&R::method>("method", "method,omitempty"),
                      M<&R::changed_files>("changed_files", "changed_files,omitempty"),
                      M<&R::matched_files>("matched_files", "matched_files,omitempty")};
  }
};
template <>
struct Desc<VCSHookInfo> {
  static constexpr std::string_view kName = "VCSHookInfo";
  static constexpr auto Members() {
    using R = VCSHookInfo;
    return std::array{M<&R::name>("name", "name,omitempty"),
                      M<&R::phase>("phase", "phase,omitempty"),
                      M<&R::budget_ms>("budget_ms", "budget_ms,omitempty"),
                      M<&R::elapsed_ms>("elapsed_ms", "elapsed_ms,omitempty"),
                      M<&R::phase_elapsed_ms>("phase_elapsed_ms", "phase_elapsed_ms,omitempty"),
                      M<&R::git_spawns>("git_spawns", "git_spawns,omitempty"),
                      M<&R::cut_short>("cut_short", "cut_short,omitempty")};
  }
};
template <>
struct Desc<VCSInfo> {
  static constexpr std::string_view kName = "VCSInfo";
  static constexpr auto Members() {
    using R = VCSInfo;
    return std::array{M<&R::ref>("ref", "ref,omitempty"),
                      M<&R::repository>("repository", "repository,omitempty"),
                      M<&R::attribution>("attribution", "attribution,omitempty"),
                      M<&R::hook>("hook", "hook,omitempty")};
  }
};
template <>
struct Desc<GenAIAgentInfo> {
  static constexpr std::string_view kName = "GenAIAgentInfo";
  static constexpr auto Members() {
    using R = GenAIAgentInfo;
    return std::array{M<&R::description>("description", "description,omitempty"),
                      M<&R::id>("id", "id,omitempty"), M<&R::name>("name", "name,omitempty"),
                      M<&R::version>("version", "version,omitempty")};
  }
};
template <>
struct Desc<GenAIContextInfo> {
  static constexpr std::string_view kName = "GenAIContextInfo";
  static constexpr auto Members() {
    using R = GenAIContextInfo;
    return std::array{M<&R::used_tokens>("used_tokens", "used_tokens,omitempty"),
                      M<&R::limit_tokens>("limit_tokens", "limit_tokens,omitempty")};
  }
};
template <>
struct Desc<GenAIConversationInfo> {
  static constexpr std::string_view kName = "GenAIConversationInfo";
  static constexpr auto Members() {
    using R = GenAIConversationInfo;
    return std::array{M<&R::id>("id", "id,omitempty")};
  }
};
template <>
struct Desc<GenAIDataSourceInfo> {
  static constexpr std::string_view kName = "GenAIDataSourceInfo";
  static constexpr auto Members() {
    using R = GenAIDataSourceInfo;
    return std::array{M<&R::id>("id", "id,omitempty")};
  }
};
template <>
struct Desc<GenAIEmbeddingsInfo> {
  static constexpr std::string_view kName = "GenAIEmbeddingsInfo";
  static constexpr auto Members() {
    using R = GenAIEmbeddingsInfo;
    return std::array{M<&R::dimension_count>("dimension_count", "dimension_count,omitempty")};
  }
};
template <>
struct Desc<GenAIEvaluationScoreInfo> {
  static constexpr std::string_view kName = "GenAIEvaluationScoreInfo";
  static constexpr auto Members() {
    using R = GenAIEvaluationScoreInfo;
    return std::array{M<&R::label>("label", "label,omitempty"),
                      M<&R::value>("value", "value,omitempty")};
  }
};
template <>
struct Desc<GenAIEvaluationInfo> {
  static constexpr std::string_view kName = "GenAIEvaluationInfo";
  static constexpr auto Members() {
    using R = GenAIEvaluationInfo;
    return std::array{M<&R::explanation>("explanation", "explanation,omitempty"),
                      M<&R::name>("name", "name,omitempty"),
                      M<&R::score>("score", "score,omitempty")};
  }
};
template <>
struct Desc<GenAIInputInfo> {
  static constexpr std::string_view kName = "GenAIInputInfo";
  static constexpr auto Members() {
    using R = GenAIInputInfo;
    return std::array{M<&R::messages>("messages", "messages,omitempty")};
  }
};
template <>
struct Desc<GenAIOperationInfo> {
  static constexpr std::string_view kName = "GenAIOperationInfo";
  static constexpr auto Members() {
    using R = GenAIOperationInfo;
    return std::array{M<&R::name>("name", "name,omitempty")};
  }
};
template <>
struct Desc<GenAIOutputInfo> {
  static constexpr std::string_view kName = "GenAIOutputInfo";
  static constexpr auto Members() {
    using R = GenAIOutputInfo;
    return std::array{M<&R::messages>("messages", "messages,omitempty"),
                      M<&R::type>("type", "type,omitempty")};
  }
};
template <>
struct Desc<GenAIPromptInfo> {
  static constexpr std::string_view kName = "GenAIPromptInfo";
  static constexpr auto Members() {
    using R = GenAIPromptInfo;
    return std::array{M<&R::name>("name", "name,omitempty")};
  }
};
template <>
struct Desc<GenAIProviderInfo> {
  static constexpr std::string_view kName = "GenAIProviderInfo";
  static constexpr auto Members() {
    using R = GenAIProviderInfo;
    return std::array{M<&R::name>("name", "name,omitempty")};
  }
};
template <>
struct Desc<GenAIRequestInfo> {
  static constexpr std::string_view kName = "GenAIRequestInfo";
  static constexpr auto Members() {
    using R = GenAIRequestInfo;
    return std::array{M<&R::choice_count>("choice_count", "choice_count,omitempty"),
                      M<&R::encoding_formats>("encoding_formats", "encoding_formats,omitempty"),
                      M<&R::frequency_penalty>("frequency_penalty", "frequency_penalty,omitempty"),
                      M<&R::max_tokens>("max_tokens", "max_tokens,omitempty"),
                      M<&R::model>("model", "model,omitempty"),
                      M<&R::presence_penalty>("presence_penalty", "presence_penalty,omitempty"),
                      M<&R::seed>("seed", "seed,omitempty"),
                      M<&R::stop_sequences>("stop_sequences", "stop_sequences,omitempty"),
                      M<&R::stream>("stream", "stream,omitempty"),
                      M<&R::temperature>("temperature", "temperature,omitempty"),
                      M<&R::top_k>("top_k", "top_k,omitempty"),
                      M<&R::top_p>("top_p", "top_p,omitempty")};
  }
};
template <>
struct Desc<GenAIResponseInfo> {
  static constexpr std::string_view kName = "GenAIResponseInfo";
  static constexpr auto Members() {
    using R = GenAIResponseInfo;
    return std::array{
        M<&R::finish_reasons>("finish_reasons", "finish_reasons,omitempty"),
        M<&R::id>("id", "id,omitempty"), M<&R::model>("model", "model,omitempty"),
        M<&R::time_to_first_chunk>("time_to_first_chunk", "time_to_first_chunk,omitempty")};
  }
};
template <>
struct Desc<GenAIRetrievalInfo> {
  static constexpr std::string_view kName = "GenAIRetrievalInfo";
  static constexpr auto Members() {
    using R = GenAIRetrievalInfo;
    return std::array{M<&R::documents>("documents", "documents,omitempty"),
                      M<&R::query_text>("query_text", "query_text,omitempty")};
  }
};
template <>
struct Desc<GenAITokenInfo> {
  static constexpr std::string_view kName = "GenAITokenInfo";
  static constexpr auto Members() {
    using R = GenAITokenInfo;
    return std::array{M<&R::type>("type", "type,omitempty")};
  }
};
template <>
struct Desc<GenAIToolCallInfo> {
  static constexpr std::string_view kName = "GenAIToolCallInfo";
  static constexpr auto Members() {
    using R = GenAIToolCallInfo;
    return std::array{M<&R::arguments>("arguments", "arguments,omitempty"),
                      M<&R::id>("id", "id,omitempty"), M<&R::result>("result", "result,omitempty"),
                      M<&R::result_text>("result_text", "-", "result_text"),
                      M<&R::arguments_text>("arguments_text", "-", "arguments_text", "v2.2")};
  }
};
template <>
struct Desc<GenAIToolInfo> {
  static constexpr std::string_view kName = "GenAIToolInfo";
  static constexpr auto Members() {
    using R = GenAIToolInfo;
    return std::array{M<&R::call>("call", "call,omitempty"),
                      M<&R::definitions>("definitions", "definitions,omitempty"),
                      M<&R::description>("description", "description,omitempty"),
                      M<&R::name>("name", "name,omitempty"), M<&R::type>("type", "type,omitempty")};
  }
};
template <>
struct Desc<GenAIUsageCacheCreationInfo> {
  static constexpr std::string_view kName = "GenAIUsageCacheCreationInfo";
  static constexpr auto Members() {
    using R = GenAIUsageCacheCreationInfo;
    return std::array{M<&R::input_tokens>("input_tokens", "input_tokens,omitempty"),
                      M<&R::ephemeral_1h_input_tokens>("ephemeral_1h_input_tokens", "ephemeral_1h_input_tokens,omitempty")};
  }
};
template <>
struct Desc<GenAIUsageCacheReadInfo> {
  static constexpr std::string_view kName = "GenAIUsageCacheReadInfo";
  static constexpr auto Members() {
    using R = GenAIUsageCacheReadInfo;
    return std::array{M<&R::input_tokens>("input_tokens", "input_tokens,omitempty")};
  }
};
template <>
struct Desc<GenAIUsageReasoningInfo> {
  static constexpr std::string_view kName = "GenAIUsageReasoningInfo";
  static constexpr auto Members() {
    using R = GenAIUsageReasoningInfo;
    return std::array{M<&R::output_tokens>("output_tokens", "output_tokens,omitempty")};
  }
};
template <>
struct Desc<GenAIUsageInfo> {
  static constexpr std::string_view kName = "GenAIUsageInfo";
  static constexpr auto Members() {
    using R = GenAIUsageInfo;
    return std::array{M<&R::cache_creation>("cache_creation", "cache_creation,omitempty"),
                      M<&R::cache_read>("cache_read", "cache_read,omitempty"),
                      M<&R::cost_usd>("cost_usd", "cost_usd,omitempty"),
                      M<&R::input_tokens>("input_tokens", "input_tokens,omitempty"),
                      M<&R::output_tokens>("output_tokens", "output_tokens,omitempty"),
                      M<&R::reasoning>("reasoning", "reasoning,omitempty")};
  }
};
template <>
struct Desc<GenAIWorkflowInfo> {
  static constexpr std::string_view kName = "GenAIWorkflowInfo";
  static constexpr auto Members() {
    using R = GenAIWorkflowInfo;
    return std::array{M<&R::name>("name", "name,omitempty")};
  }
};
template <>
struct Desc<GenAIInfo> {
  static constexpr std::string_view kName = "GenAIInfo";
  static constexpr auto Members() {
    using R = GenAIInfo;
    return std::array{
        M<&R::agent>("agent", "agent,omitempty"),
        M<&R::context>("context", "context,omitempty"),
        M<&R::conversation>("conversation", "conversation,omitempty"),
        M<&R::data_source>("data_source", "data_source,omitempty"),
        M<&R::embeddings>("embeddings", "embeddings,omitempty"),
        M<&R::evaluation>("evaluation", "evaluation,omitempty"),
        M<&R::input>("input", "input,omitempty"),
        M<&R::operation>("operation", "operation,omitempty"),
        M<&R::output>("output", "output,omitempty"),
        M<&R::prompt>("prompt", "prompt,omitempty"),
        M<&R::provider>("provider", "provider,omitempty"),
        M<&R::request>("request", "request,omitempty"),
        M<&R::response>("response", "response,omitempty"),
        M<&R::retrieval>("retrieval", "retrieval,omitempty"),
        M<&R::system_instructions>("system_instructions", "system_instructions,omitempty"),
        M<&R::system_instructions_text>("system_instructions_text", "-",
                                        "system_instructions_text"),
        M<&R::token>("token", "token,omitempty"),
        M<&R::tool>("tool", "tool,omitempty"),
        M<&R::usage>("usage", "usage,omitempty"),
        M<&R::workflow>("workflow", "workflow,omitempty")};
  }
};
template <>
struct Desc<Event> {
  static constexpr std::string_view kName = "Event";
  static constexpr auto Members() {
    using R = Event;
    return std::array{M<&R::timestamp>("timestamp", "timestamp"),
                      M<&R::sequence>("sequence", "sequence,omitempty"),
                      M<&R::vendor>("vendor", "vendor"),
                      M<&R::product>("product", "product"),
                      M<&R::schema_version>("schema_version", "schema_version"),
                      M<&R::event>("event", "event"),
                      Named<&R::severity>("severity", "severity"),
                      M<&R::endpoint>("endpoint", "endpoint"),
                      M<&R::user>("user", "user"),
                      M<&R::harness>("harness", "harness"),
                      Named<&R::origin>("origin", "origin,omitempty"),
                      M<&R::error>("error", "error,omitempty"),
                      M<&R::run>("run", "run,omitempty"),
                      M<&R::session>("session", "session,omitempty"),
                      M<&R::handoff>("handoff", "handoff,omitempty"),
                      M<&R::share>("share", "share,omitempty"),
                      M<&R::trace>("trace", "trace,omitempty"),
                      M<&R::jsonrpc>("jsonrpc", "jsonrpc,omitempty"),
                      M<&R::network>("network", "network,omitempty"),
                      M<&R::rpc>("rpc", "rpc,omitempty"),
                      M<&R::server>("server", "server,omitempty"),
                      M<&R::client>("client", "client,omitempty"),
                      M<&R::tool>("tool", "tool,omitempty"),
                      M<&R::file>("file", "file,omitempty"),
                      M<&R::command>("command", "command,omitempty"),
                      M<&R::mcp>("mcp", "mcp,omitempty"),
                      M<&R::approval>("approval", "approval,omitempty"),
                      M<&R::policy>("policy", "policy,omitempty"),
                      M<&R::prompt>("prompt", "prompt,omitempty"),
                      M<&R::turn>("turn", "turn,omitempty"),
                      M<&R::system_context>("system_context", "system_context,omitempty"),
                      M<&R::content>("content", "content,omitempty"),
                      M<&R::destination>("destination", "destination,omitempty"),
                      M<&R::health>("health", "health,omitempty"),
                      M<&R::user_agent>("user_agent", "user_agent,omitempty"),
                      M<&R::vcs>("vcs", "vcs,omitempty"),
                      M<&R::gen_ai>("gen_ai", "gen_ai,omitempty"),
                      M<&R::model>("model", "model,omitempty"),
                      M<&R::repository>("repository", "repository,omitempty"),
                      M<&R::branch>("branch", "branch,omitempty"),
                      M<&R::message>("message", "message,omitempty"),
                      M<&R::raw>("raw", "raw,omitempty"),
                      M<&R::truncated>("truncated", "field_truncated,omitempty"),
                      Unexported<&R::written>("written")};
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

// A short text held inside its row, so that the kept rows hold no address
// and sit in read-only data that the loader leaves alone at start.
template <size_t N>
struct InlineText {
  char chars[N] = {};
  uint8_t size = 0;

  static constexpr InlineText Of(std::string_view text) {
    if (text.size() > N) throw "a member table text is longer than its row has room for";
    InlineText t;
    for (size_t i = 0; i < text.size(); ++i) t.chars[i] = text[i];
    t.size = static_cast<uint8_t>(text.size());
    return t;
  }
  constexpr std::string_view view() const { return {chars, size}; }
};

// The kept form of a row: its texts and form, then (in a table of their
// own, so the few addresses of a record's members lie together) its type's
// operations and accessor.
struct RowText {
  InlineText<32> name;
  InlineText<40> json;
  InlineText<32> cel;
  InlineText<8> spec;
  Form form;
};
struct RowCalls {
  const TypeOps* ops;
  const void* (*field)(const void* rec);
};

template <size_t N>
constexpr std::array<RowText, N> TextsOf(const std::array<Row, N>& rows) {
  std::array<RowText, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = RowText{InlineText<32>::Of(rows[i].name), InlineText<40>::Of(rows[i].json),
                     InlineText<32>::Of(rows[i].cel), InlineText<8>::Of(rows[i].spec),
                     rows[i].form};
  }
  return out;
}

template <size_t N>
constexpr std::array<RowCalls, N> CallsOf(const std::array<Row, N>& rows) {
  std::array<RowCalls, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = RowCalls{rows[i].ops, rows[i].field};
  return out;
}

// One record type: its name, its key and its rows in declaration order
// (texts[i] and calls[i] are member i).
struct RecordDesc {
  std::string_view name;
  const std::string& (*key)();
  std::span<const RowText> texts;
  std::span<const RowCalls> calls;
};

template <Record R>
constexpr RecordDesc MakeDesc();

template <Record R>
inline constexpr RecordDesc kDesc = MakeDesc<R>();

// ---------------------------------------------------------------------------
// The schema.

void AddRecord(Schema& s, const RecordDesc& desc);

template <class T>
HostType HostTypeOf(Schema& s) {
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
    return HostType::Pointer(HostTypeOf<typename T::value_type>(s));
  } else if constexpr (IsVector<T>::value) {
    return HostType::List(HostTypeOf<typename T::value_type>(s));
  } else if constexpr (IsMap<T>::value) {
    return HostType::Map(HostTypeOf<typename T::key_type>(s),
                         HostTypeOf<typename T::mapped_type>(s));
  } else if constexpr (Record<T>) {
    AddRecord(s, kDesc<T>);
    return HostType::Record(KeyOf<T>());
  } else {
    // json::Value, and the pair an internal member keeps: no expression form.
    return HostType::Of(K::kUntyped);
  }
}

void AddRecord(Schema& s, const RecordDesc& desc) {
  const std::string& key = desc.key();
  if (s.Find(key)) return;
  // Listed before its members so that a member referring back stops here.
  size_t at = s.types.size();
  s.types.push_back(RecordType{std::string(kEventPackage), std::string(desc.name), {}});
  std::vector<MemberDecl> members;
  members.reserve(desc.texts.size());
  for (size_t i = 0; i < desc.texts.size(); ++i) {
    const RowText& mem = desc.texts[i];
    MemberDecl d;
    d.name = std::string(mem.name.view());
    d.exported = mem.form != Form::kUnexported;
    if (d.exported) d.json = std::string(mem.json.view());
    if (!mem.cel.view().empty()) d.cel = std::string(mem.cel.view());
    d.spec = std::string(mem.spec.view());
    d.type = mem.form == Form::kNamedText ? HostType::Of(HostType::Kind::kNamedString)
                                          : desc.calls[i].ops->type(s);
    members.push_back(std::move(d));
  }
  s.types[at].members = std::move(members);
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
    for (const Row& m : Desc<R>::Members()) {
      if (m.form != Form::kUnexported && m.json != "-") tags[n++] = m.json;
    }
    bool ok = true;
    size_t k = 0;
    json::ApplyFields(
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

// ---------------------------------------------------------------------------
// Host records over the event.

class RecordView;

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
    return HostValue::Record(std::make_shared<const RecordView>(owner, &kDesc<T>, &v, where));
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

// The sizes the adapter's size class counts of one member, as its walk over
// the member's value (ValueOf above) would count them: texts by length at
// depth 0 and 1 (counters 0) or deeper (1), lists and maps by length at
// depth 0 (2) or deeper (3), records through their sized members; false for
// what the walk refuses (an untyped value, a record type it does not know).
template <class T>
bool SizesOf(const T& v, int depth, uint64_t c[4], const HostRecord::SizedMembers& of);

inline void CountText(size_t size, int depth, uint64_t c[4]) {
  uint64_t& slot = depth <= 1 ? c[0] : c[1];
  slot = std::max<uint64_t>(slot, size);
}

inline void CountItems(size_t n, int depth, uint64_t c[4]) {
  uint64_t& slot = depth == 0 ? c[2] : c[3];
  slot = std::max<uint64_t>(slot, n);
}

bool RecordSizes(const RecordDesc* desc, const void* rec, const std::vector<size_t>& sized, int depth,
                 uint64_t c[4], const HostRecord::SizedMembers& of) {
  for (size_t i : sized) {
    // A member past the record's own is absent, which counts nothing.
    if (i >= desc->calls.size()) continue;
    const RowCalls& m = desc->calls[i];
    if (!m.ops->sizes(m.field(rec), depth, c, of)) return false;
  }
  return true;
}

template <class T>
bool SizesOf(const T& v, int depth, uint64_t c[4], const HostRecord::SizedMembers& of) {
  if constexpr (std::is_same_v<T, std::string>) {
    CountText(v.size(), depth, c);
    return true;
  } else if constexpr (std::is_same_v<T, BoxedText>) {
    CountText(v.str().size(), depth, c);
    return true;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                       std::is_same_v<T, double>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    return SizesOf(*v, depth, c, of);
  } else if constexpr (IsVector<T>::value) {
    // An empty list is absent or an empty list: either counts nothing.
    if (v.empty()) return true;
    CountItems(v.size(), depth, c);
    for (const auto& item : v)
      if (!SizesOf(item, depth + 1, c, of)) return false;
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return true;
    CountItems(v.size(), depth, c);
    for (const auto& [k, val] : v)
      if (!SizesOf(k, depth + 1, c, of) || !SizesOf(val, depth + 1, c, of)) return false;
    return true;
  } else if constexpr (Record<T>) {
    const std::vector<size_t>* sized = of.Find(KeyOf<T>());
    if (sized == nullptr) return false;
    return RecordSizes(&kDesc<T>, &v, *sized, depth, c, of);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return v.is_null();
  } else {
    return false;
  }
}

// One record of the event. Each member value is built on its first read
// (once, also when several evaluations read it at the same time) and kept:
// a rule reads a few members of a few records, so the others (and the
// sub-records behind them) are never built.
class RecordView final : public HostRecord {
 public:
  RecordView(std::shared_ptr<const void> owner, const RecordDesc* desc, const void* rec,
             Where where)
      : owner_(std::move(owner)), desc_(desc), rec_(rec), where_(std::move(where)) {}

  std::string_view TypeKey() const override { return desc_->key(); }
  std::optional<bool> MeasureSizes(const std::vector<size_t>& sized, int depth, uint64_t counters[4],
                                   const SizedMembers& of) const override {
    if (!detail::measure_records_in_place) return std::nullopt;
    return RecordSizes(desc_, rec_, sized, depth, counters, of);
  }
  const RecordDesc* desc() const { return desc_; }
  const void* rec() const { return rec_; }

  ~RecordView() override {
    if (!members_) return;
    for (size_t i = 0; i < desc_->texts.size(); ++i) delete members_[i].load(std::memory_order_relaxed);
  }

  const HostValue& Member(size_t index) const override {
    static const HostValue kAbsent;
    const size_t n = desc_->texts.size();
    if (index >= n) return kAbsent;
    if (!sized_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!sized_.load(std::memory_order_relaxed)) {
        members_ = std::make_unique<std::atomic<const HostValue*>[]>(n);
        sized_.store(true, std::memory_order_release);
      }
    }
    // A member's value is made once and never moves, so a reference handed
    // out stays valid while the record lives.
    const HostValue* v = members_[index].load(std::memory_order_acquire);
    if (v == nullptr) {
      std::lock_guard lock(mu_);
      v = members_[index].load(std::memory_order_relaxed);
      if (v == nullptr) {
        const RowCalls& m = desc_->calls[index];
        v = new HostValue(m.ops->value(owner_, m.field(rec_), where_.Child(desc_->texts[index].json.view())));
        members_[index].store(v, std::memory_order_release);
      }
    }
    return *v;
  }

 private:
  std::shared_ptr<const void> owner_;
  const RecordDesc* desc_;
  const void* rec_;
  Where where_;
  mutable std::atomic<bool> sized_{false};
  mutable std::mutex mu_;
  mutable std::unique_ptr<std::atomic<const HostValue*>[]> members_;  // owned; null until read
};

// ---------------------------------------------------------------------------
// Building the rows.

template <class T>
HostType TypeOfMember(Schema& s) {
  return HostTypeOf<T>(s);
}

template <class T>
HostValue ValueOfMember(const std::shared_ptr<const void>& owner, const void* v,
                        const Where& where) {
  return ValueOf(owner, *static_cast<const T*>(v), where);
}

template <class T>
bool SizesOfMember(const void* v, int depth, uint64_t counters[4], const HostRecord::SizedMembers& of) {
  return SizesOf(*static_cast<const T*>(v), depth, counters, of);
}

template <Record R>
inline constexpr auto kRowTexts = TextsOf(Desc<R>::Members());
template <Record R>
inline constexpr auto kRowCalls = CallsOf(Desc<R>::Members());

template <Record R>
constexpr RecordDesc MakeDesc() {
  static_assert(AgreesWithJson<R>(), "the member table disagrees with the record's JsonFields");
  return RecordDesc{Desc<R>::kName, &KeyOf<R>, kRowTexts<R>, kRowCalls<R>};
}

}  // namespace

std::string EventTypeKey(std::string_view name) {
  return std::string(kEventPackage) + "." + std::string(name);
}

Schema EventSchema() {
  Schema s;
  s.root = KeyOf<Event>();
  AddRecord(s, kDesc<Event>);
  return s;
}

std::shared_ptr<const HostRecord> EventRecord(std::shared_ptr<const Event> event) {
  if (!event) return nullptr;
  const Event* rec = event.get();
  return std::make_shared<const RecordView>(std::move(event), &kDesc<Event>, rec,
                                            Where{&rec->present_lists, ""});
}

const Event* EventOf(const HostRecord& record) {
  auto* r = dynamic_cast<const RecordView*>(&record);
  if (r != nullptr && r->desc() == &kDesc<Event>) return static_cast<const Event*>(r->rec());
  return nullptr;
}

}  // namespace wispen::morvellanobserve::threatrules
