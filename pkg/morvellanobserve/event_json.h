// The JSON mapping of the event records: the `JsonFields` of every record in
// event.h, in the order their members are written. Kept apart from event.h
// because each mapping instantiates its field tuple where it is parsed, which
// is costly; include this only where event records themselves are encoded or
// decoded with json::Marshal / json::Unmarshal / json::DecodeFrom. Whole
// events go through `MarshalEvent` / `UnmarshalEvent` and need only event.h.
#pragma once

#include <tuple>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::morvellanobserve {

constexpr auto JsonFields(json::Tag<EventInfo>) {
  return std::tuple{json::Field{"id", &EventInfo::id, json::kOmitEmpty},
                    json::Field{"kind", &EventInfo::kind},
                    json::Field{"action", &EventInfo::action},
                    json::Field{"category", &EventInfo::category, json::kOmitEmpty},
                    json::Field{"fidelity", &EventInfo::fidelity, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<EndpointInfo>) {
  return std::tuple{json::Field{"hostname", &EndpointInfo::hostname, json::kOmitEmpty},
                    json::Field{"os", &EndpointInfo::os},
                    json::Field{"agent_version", &EndpointInfo::agent_version, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<UserInfo>) {
  return std::tuple{json::Field{"name", &UserInfo::name, json::kOmitEmpty},
                    json::Field{"uid", &UserInfo::uid, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<HarnessInfo>) {
  return std::tuple{
      json::Field{"name", &HarnessInfo::name},
      json::Field{"version", &HarnessInfo::version, json::kOmitEmpty},
      json::Field{"executable_path", &HarnessInfo::executable_path, json::kOmitEmpty},
      json::Field{"config_path", &HarnessInfo::config_path, json::kOmitEmpty},
      json::Field{"profile", &HarnessInfo::profile, json::kOmitEmpty},
      json::Field{"collection_method", &HarnessInfo::collection_method, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ErrorInfo>) {
  return std::tuple{json::Field{"type", &ErrorInfo::type, json::kOmitEmpty}};
}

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

constexpr auto JsonFields(json::Tag<SessionInfo>) {
  return std::tuple{
      json::Field{"id", &SessionInfo::id, json::kOmitEmpty},
      json::Field{"working_directory", &SessionInfo::working_directory, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<HandoffInfo>) {
  return std::tuple{
      json::Field{"source_harness", &HandoffInfo::source_harness, json::kOmitEmpty},
      json::Field{"source_session_id", &HandoffInfo::source_session_id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ShareInfo>) {
  return std::tuple{json::Field{"visibility", &ShareInfo::visibility, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TraceInfo>) {
  return std::tuple{json::Field{"id", &TraceInfo::id, json::kOmitEmpty},
                    json::Field{"span_id", &TraceInfo::span_id, json::kOmitEmpty},
                    json::Field{"parent_span_id", &TraceInfo::parent_span_id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<JSONRPCRequestInfo>) {
  return std::tuple{json::Field{"id", &JSONRPCRequestInfo::id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<JSONRPCProtocolInfo>) {
  return std::tuple{json::Field{"version", &JSONRPCProtocolInfo::version, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<JSONRPCInfo>) {
  return std::tuple{json::Field{"request", &JSONRPCInfo::request, json::kOmitEmpty},
                    json::Field{"protocol", &JSONRPCInfo::protocol, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<NetworkProtocolInfo>) {
  return std::tuple{json::Field{"name", &NetworkProtocolInfo::name, json::kOmitEmpty},
                    json::Field{"version", &NetworkProtocolInfo::version, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<NetworkInfo>) {
  return std::tuple{json::Field{"protocol", &NetworkInfo::protocol, json::kOmitEmpty},
                    json::Field{"transport", &NetworkInfo::transport, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<RPCResponseInfo>) {
  return std::tuple{json::Field{"status_code", &RPCResponseInfo::status_code, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<RPCInfo>) {
  return std::tuple{json::Field{"response", &RPCInfo::response, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ServerInfo>) {
  return std::tuple{json::Field{"address", &ServerInfo::address, json::kOmitEmpty},
                    json::Field{"port", &ServerInfo::port, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ClientInfo>) {
  return std::tuple{json::Field{"address", &ClientInfo::address, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ToolInfo>) {
  return std::tuple{json::Field{"name", &ToolInfo::name, json::kOmitEmpty},
                    json::Field{"command", &ToolInfo::command, json::kOmitEmpty},
                    json::Field{"path", &ToolInfo::path, json::kOmitEmpty},
                    json::Field{"argument", &ToolInfo::argument, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<FileInfo>) {
  return std::tuple{json::Field{"path", &FileInfo::path, json::kOmitEmpty},
                    json::Field{"operation", &FileInfo::operation, json::kOmitEmpty},
                    json::Field{"language", &FileInfo::language, json::kOmitEmpty},
                    json::Field{"diff_hash", &FileInfo::diff_hash, json::kOmitEmpty},
                    json::Field{"diff_bytes", &FileInfo::diff_bytes, json::kOmitEmpty},
                    json::Field{"diff", &FileInfo::diff, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<CommandInfo>) {
  return std::tuple{json::Field{"command", &CommandInfo::command, json::kOmitEmpty},
                    json::Field{"exit_code", &CommandInfo::exit_code, json::kOmitEmpty},
                    json::Field{"duration_ms", &CommandInfo::duration_ms, json::kOmitEmpty},
                    json::Field{"output", &CommandInfo::output, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<MCPMethodInfo>) {
  return std::tuple{json::Field{"name", &MCPMethodInfo::name, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<MCPProtocolInfo>) {
  return std::tuple{json::Field{"version", &MCPProtocolInfo::version, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<MCPResourceInfo>) {
  return std::tuple{json::Field{"uri", &MCPResourceInfo::uri, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<MCPSessionInfo>) {
  return std::tuple{json::Field{"id", &MCPSessionInfo::id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<MCPInfo>) {
  return std::tuple{json::Field{"server", &MCPInfo::server, json::kOmitEmpty},
                    json::Field{"tool", &MCPInfo::tool, json::kOmitEmpty},
                    json::Field{"method", &MCPInfo::method, json::kOmitEmpty},
                    json::Field{"protocol", &MCPInfo::protocol, json::kOmitEmpty},
                    json::Field{"resource", &MCPInfo::resource, json::kOmitEmpty},
                    json::Field{"session", &MCPInfo::session, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ApprovalInfo>) {
  return std::tuple{json::Field{"required", &ApprovalInfo::required, json::kOmitEmpty},
                    json::Field{"decision", &ApprovalInfo::decision, json::kOmitEmpty},
                    json::Field{"reason", &ApprovalInfo::reason, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<PolicyInfo>) {
  return std::tuple{json::Field{"id", &PolicyInfo::id, json::kOmitEmpty},
                    json::Field{"name", &PolicyInfo::name, json::kOmitEmpty},
                    json::Field{"decision", &PolicyInfo::decision, json::kOmitEmpty},
                    json::Field{"enforcement", &PolicyInfo::enforcement, json::kOmitEmpty},
                    json::Field{"reason", &PolicyInfo::reason, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<PromptInfo>) {
  return std::tuple{json::Field{"id", &PromptInfo::id, json::kOmitEmpty},
                    json::Field{"text", &PromptInfo::text, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TurnInfo>) {
  return std::tuple{json::Field{"status", &TurnInfo::status, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<SkillRefInfo>) {
  return std::tuple{
      json::Field{"skill_name", &SkillRefInfo::skill_name, json::kOmitEmpty},
      json::Field{"skill_name_hash", &SkillRefInfo::skill_name_hash, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<SystemContextInfo>) {
  return std::tuple{json::Field{"kind", &SystemContextInfo::kind},
                    json::Field{"source", &SystemContextInfo::source, json::kOmitEmpty},
                    json::Field{"skills", &SystemContextInfo::skills, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ContentExcerpt>) {
  return std::tuple{json::Field{"field", &ContentExcerpt::field},
                    json::Field{"offset", &ContentExcerpt::offset},
                    json::Field{"text", &ContentExcerpt::text},
                    json::Field{"folded", &ContentExcerpt::folded, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ExcerptScanInfo>) {
  return std::tuple{json::Field{"plan", &ExcerptScanInfo::plan},
                    json::Field{"scanned", &ExcerptScanInfo::scanned},
                    json::Field{"complete", &ExcerptScanInfo::complete},
                    json::Field{"candidates", &ExcerptScanInfo::candidates, json::kOmitEmpty}};
}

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

constexpr auto JsonFields(json::Tag<DestinationInfo>) {
  return std::tuple{json::Field{"type", &DestinationInfo::type, json::kOmitEmpty},
                    json::Field{"mode", &DestinationInfo::mode, json::kOmitEmpty},
                    json::Field{"status", &DestinationInfo::status, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<HealthInfo>) {
  return std::tuple{json::Field{"component", &HealthInfo::component, json::kOmitEmpty},
                    json::Field{"status", &HealthInfo::status, json::kOmitEmpty},
                    json::Field{"reason", &HealthInfo::reason, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<UserAgentInfo>) {
  return std::tuple{json::Field{"name", &UserAgentInfo::name, json::kOmitEmpty},
                    json::Field{"version", &UserAgentInfo::version, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<VCSRefHeadInfo>) {
  return std::tuple{json::Field{"revision", &VCSRefHeadInfo::revision, json::kOmitEmpty},
                    json::Field{"name", &VCSRefHeadInfo::name, json::kOmitEmpty},
                    json::Field{"type", &VCSRefHeadInfo::type, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<VCSRefInfo>) {
  return std::tuple{json::Field{"head", &VCSRefInfo::head, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<VCSRepositoryURLInfo>) {
  return std::tuple{json::Field{"full", &VCSRepositoryURLInfo::full, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<VCSRepositoryInfo>) {
  return std::tuple{json::Field{"url", &VCSRepositoryInfo::url, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<VCSAttributionInfo>) {
  return std::tuple{
      json::Field{"method", &VCSAttributionInfo::method, json::kOmitEmpty},
      json::Field{"changed_files", &VCSAttributionInfo::changed_files, json::kOmitEmpty},
      json::Field{"matched_files", &VCSAttributionInfo::matched_files, json::kOmitEmpty}};
}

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

constexpr auto JsonFields(json::Tag<VCSInfo>) {
  return std::tuple{json::Field{"ref", &VCSInfo::ref, json::kOmitEmpty},
                    json::Field{"repository", &VCSInfo::repository, json::kOmitEmpty},
                    json::Field{"attribution", &VCSInfo::attribution, json::kOmitEmpty},
                    json::Field{"hook", &VCSInfo::hook, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIAgentInfo>) {
  return std::tuple{json::Field{"description", &GenAIAgentInfo::description, json::kOmitEmpty},
                    json::Field{"id", &GenAIAgentInfo::id, json::kOmitEmpty},
                    json::Field{"name", &GenAIAgentInfo::name, json::kOmitEmpty},
                    json::Field{"version", &GenAIAgentInfo::version, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIContextInfo>) {
  return std::tuple{json::Field{"used_tokens", &GenAIContextInfo::used_tokens, json::kOmitEmpty},
                    json::Field{"limit_tokens", &GenAIContextInfo::limit_tokens, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIConversationInfo>) {
  return std::tuple{json::Field{"id", &GenAIConversationInfo::id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIDataSourceInfo>) {
  return std::tuple{json::Field{"id", &GenAIDataSourceInfo::id, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIEmbeddingsInfo>) {
  return std::tuple{
      json::Field{"dimension_count", &GenAIEmbeddingsInfo::dimension_count, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIEvaluationScoreInfo>) {
  return std::tuple{json::Field{"label", &GenAIEvaluationScoreInfo::label, json::kOmitEmpty},
                    json::Field{"value", &GenAIEvaluationScoreInfo::value, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIEvaluationInfo>) {
  return std::tuple{json::Field{"explanation", &GenAIEvaluationInfo::explanation, json::kOmitEmpty},
                    json::Field{"name", &GenAIEvaluationInfo::name, json::kOmitEmpty},
                    json::Field{"score", &GenAIEvaluationInfo::score, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIInputInfo>) {
  return std::tuple{json::Field{"messages", &GenAIInputInfo::messages, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIOperationInfo>) {
  return std::tuple{json::Field{"name", &GenAIOperationInfo::name, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIOutputInfo>) {
  return std::tuple{json::Field{"messages", &GenAIOutputInfo::messages, json::kOmitEmpty},
                    json::Field{"type", &GenAIOutputInfo::type, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIPromptInfo>) {
  return std::tuple{json::Field{"name", &GenAIPromptInfo::name, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIProviderInfo>) {
  return std::tuple{json::Field{"name", &GenAIProviderInfo::name, json::kOmitEmpty}};
}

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

constexpr auto JsonFields(json::Tag<GenAIResponseInfo>) {
  return std::tuple{
      json::Field{"finish_reasons", &GenAIResponseInfo::finish_reasons, json::kOmitEmpty},
      json::Field{"id", &GenAIResponseInfo::id, json::kOmitEmpty},
      json::Field{"model", &GenAIResponseInfo::model, json::kOmitEmpty},
      json::Field{"time_to_first_chunk", &GenAIResponseInfo::time_to_first_chunk,
                  json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIRetrievalInfo>) {
  return std::tuple{json::Field{"documents", &GenAIRetrievalInfo::documents, json::kOmitEmpty},
                    json::Field{"query_text", &GenAIRetrievalInfo::query_text, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAITokenInfo>) {
  return std::tuple{json::Field{"type", &GenAITokenInfo::type, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIToolCallInfo>) {
  return std::tuple{json::Field{"arguments", &GenAIToolCallInfo::arguments, json::kOmitEmpty},
                    json::Field{"id", &GenAIToolCallInfo::id, json::kOmitEmpty},
                    json::Field{"result", &GenAIToolCallInfo::result, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIToolInfo>) {
  return std::tuple{json::Field{"call", &GenAIToolInfo::call, json::kOmitEmpty},
                    json::Field{"definitions", &GenAIToolInfo::definitions, json::kOmitEmpty},
                    json::Field{"description", &GenAIToolInfo::description, json::kOmitEmpty},
                    json::Field{"name", &GenAIToolInfo::name, json::kOmitEmpty},
                    json::Field{"type", &GenAIToolInfo::type, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIUsageCacheCreationInfo>) {
  return std::tuple{
      json::Field{"input_tokens", &GenAIUsageCacheCreationInfo::input_tokens, json::kOmitEmpty},
      json::Field{"ephemeral_1h_input_tokens",
                  &GenAIUsageCacheCreationInfo::ephemeral_1h_input_tokens, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIUsageCacheReadInfo>) {
  return std::tuple{
      json::Field{"input_tokens", &GenAIUsageCacheReadInfo::input_tokens, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIUsageReasoningInfo>) {
  return std::tuple{
      json::Field{"output_tokens", &GenAIUsageReasoningInfo::output_tokens, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIUsageInfo>) {
  return std::tuple{
      json::Field{"cache_creation", &GenAIUsageInfo::cache_creation, json::kOmitEmpty},
      json::Field{"cache_read", &GenAIUsageInfo::cache_read, json::kOmitEmpty},
      json::Field{"cost_usd", &GenAIUsageInfo::cost_usd, json::kOmitEmpty},
      json::Field{"input_tokens", &GenAIUsageInfo::input_tokens, json::kOmitEmpty},
      json::Field{"output_tokens", &GenAIUsageInfo::output_tokens, json::kOmitEmpty},
      json::Field{"reasoning", &GenAIUsageInfo::reasoning, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<GenAIWorkflowInfo>) {
  return std::tuple{json::Field{"name", &GenAIWorkflowInfo::name, json::kOmitEmpty}};
}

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
