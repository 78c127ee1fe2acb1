// The JSON mapping of the event records: the `JsonFields` of every record in
// event.h, in the order their members are written. Kept apart from event.h
// because each mapping instantiates its field tuple where it is parsed, which
// is costly; include this only where event records themselves are encoded or
// decoded with json::Marshal / json::Unmarshal / json::DecodeFrom. Whole
// events go through `MarshalEvent` / `UnmarshalEvent` and need only event.h.
//
// Each mapping is a template constrained to its one record, written with
// `&T::member`, so that its field tuple is built only in the files that use
// that record's mapping, not in every file that includes this header.
#pragma once

#include <concepts>
#include <tuple>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

template <std::same_as<EventInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty}, json::Field{"kind", &T::kind},
                    json::Field{"action", &T::action},
                    json::Field{"category", &T::category, json::kOmitEmpty},
                    json::Field{"fidelity", &T::fidelity, json::kOmitEmpty}};
}

template <std::same_as<EndpointInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"hostname", &T::hostname, json::kOmitEmpty},
                    json::Field{"os", &T::os},
                    json::Field{"agent_version", &T::agent_version, json::kOmitEmpty}};
}

template <std::same_as<UserInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"uid", &T::uid, json::kOmitEmpty}};
}

template <std::same_as<HarnessInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name},
                    json::Field{"version", &T::version, json::kOmitEmpty},
                    json::Field{"executable_path", &T::executable_path, json::kOmitEmpty},
                    json::Field{"config_path", &T::config_path, json::kOmitEmpty},
                    json::Field{"profile", &T::profile, json::kOmitEmpty},
                    json::Field{"collection_method", &T::collection_method, json::kOmitEmpty}};
}

template <std::same_as<ErrorInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::type, json::kOmitEmpty}};
}

template <std::same_as<RunInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"provider", &T::provider, json::kOmitEmpty},
                    json::Field{"run_id", &T::run_id, json::kOmitEmpty},
                    json::Field{"run_attempt", &T::run_attempt, json::kOmitEmpty},
                    json::Field{"workflow", &T::workflow, json::kOmitEmpty},
                    json::Field{"job", &T::job, json::kOmitEmpty},
                    json::Field{"event_name", &T::event_name, json::kOmitEmpty},
                    json::Field{"commit", &T::commit, json::kOmitEmpty},
                    json::Field{"repository", &T::repository, json::kOmitEmpty},
                    json::Field{"branch", &T::branch, json::kOmitEmpty},
                    json::Field{"pr", &T::pr, json::kOmitEmpty},
                    json::Field{"pr_number", &T::pr_number, json::kOmitEmpty},
                    json::Field{"actor", &T::actor, json::kOmitEmpty},
                    json::Field{"ephemeral", &T::ephemeral, json::kOmitEmpty}};
}

template <std::same_as<SessionInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"working_directory", &T::working_directory, json::kOmitEmpty}};
}

template <std::same_as<HandoffInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"source_harness", &T::source_harness, json::kOmitEmpty},
                    json::Field{"source_session_id", &T::source_session_id, json::kOmitEmpty}};
}

template <std::same_as<ShareInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"visibility", &T::visibility, json::kOmitEmpty}};
}

template <std::same_as<TraceInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"span_id", &T::span_id, json::kOmitEmpty},
                    json::Field{"parent_span_id", &T::parent_span_id, json::kOmitEmpty}};
}

template <std::same_as<JSONRPCRequestInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty}};
}

template <std::same_as<JSONRPCProtocolInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"version", &T::version, json::kOmitEmpty}};
}

template <std::same_as<JSONRPCInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"request", &T::request, json::kOmitEmpty},
                    json::Field{"protocol", &T::protocol, json::kOmitEmpty}};
}

template <std::same_as<NetworkProtocolInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"version", &T::version, json::kOmitEmpty}};
}

template <std::same_as<NetworkInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"protocol", &T::protocol, json::kOmitEmpty},
                    json::Field{"transport", &T::transport, json::kOmitEmpty}};
}

template <std::same_as<RPCResponseInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"status_code", &T::status_code, json::kOmitEmpty}};
}

template <std::same_as<RPCInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"response", &T::response, json::kOmitEmpty}};
}

template <std::same_as<ServerInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"address", &T::address, json::kOmitEmpty},
                    json::Field{"port", &T::port, json::kOmitEmpty}};
}

template <std::same_as<ClientInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"address", &T::address, json::kOmitEmpty}};
}

template <std::same_as<ToolInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"command", &T::command, json::kOmitEmpty},
                    json::Field{"path", &T::path, json::kOmitEmpty},
                    json::Field{"argument", &T::argument, json::kOmitEmpty}};
}

template <std::same_as<FileInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"path", &T::path, json::kOmitEmpty},
                    json::Field{"operation", &T::operation, json::kOmitEmpty},
                    json::Field{"language", &T::language, json::kOmitEmpty},
                    json::Field{"diff_hash", &T::diff_hash, json::kOmitEmpty},
                    json::Field{"diff_bytes", &T::diff_bytes, json::kOmitEmpty},
                    json::Field{"diff", &T::diff, json::kOmitEmpty}};
}

template <std::same_as<CommandInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"command", &T::command, json::kOmitEmpty},
                    json::Field{"exit_code", &T::exit_code, json::kOmitEmpty},
                    json::Field{"duration_ms", &T::duration_ms, json::kOmitEmpty},
                    json::Field{"output", &T::output, json::kOmitEmpty}};
}

template <std::same_as<MCPMethodInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty}};
}

template <std::same_as<MCPProtocolInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"version", &T::version, json::kOmitEmpty}};
}

template <std::same_as<MCPResourceInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"uri", &T::uri, json::kOmitEmpty}};
}

template <std::same_as<MCPSessionInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty}};
}

template <std::same_as<MCPInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"server", &T::server, json::kOmitEmpty},
                    json::Field{"tool", &T::tool, json::kOmitEmpty},
                    json::Field{"method", &T::method, json::kOmitEmpty},
                    json::Field{"protocol", &T::protocol, json::kOmitEmpty},
                    json::Field{"resource", &T::resource, json::kOmitEmpty},
                    json::Field{"session", &T::session, json::kOmitEmpty}};
}

template <std::same_as<ApprovalInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"required", &T::required, json::kOmitEmpty},
                    json::Field{"decision", &T::decision, json::kOmitEmpty},
                    json::Field{"reason", &T::reason, json::kOmitEmpty}};
}

template <std::same_as<PolicyInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"decision", &T::decision, json::kOmitEmpty},
                    json::Field{"enforcement", &T::enforcement, json::kOmitEmpty},
                    json::Field{"reason", &T::reason, json::kOmitEmpty}};
}

template <std::same_as<PromptInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"text", &T::text, json::kOmitEmpty}};
}

template <std::same_as<TurnInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"status", &T::status, json::kOmitEmpty}};
}

template <std::same_as<SkillRefInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"skill_name", &T::skill_name, json::kOmitEmpty},
                    json::Field{"skill_name_hash", &T::skill_name_hash, json::kOmitEmpty}};
}

template <std::same_as<SystemContextInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"kind", &T::kind},
                    json::Field{"source", &T::source, json::kOmitEmpty},
                    json::Field{"skills", &T::skills, json::kOmitEmpty}};
}

template <std::same_as<ContentExcerpt> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"field", &T::field}, json::Field{"offset", &T::offset},
                    json::Field{"text", &T::text},
                    json::Field{"folded", &T::folded, json::kOmitEmpty}};
}

template <std::same_as<ExcerptScanInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"plan", &T::plan}, json::Field{"scanned", &T::scanned},
                    json::Field{"complete", &T::complete},
                    json::Field{"candidates", &T::candidates, json::kOmitEmpty}};
}

template <std::same_as<ContentInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"retention", &T::retention},
                    json::Field{"included", &T::included},
                    json::Field{"redacted", &T::redacted, json::kOmitEmpty},
                    json::Field{"truncated", &T::truncated, json::kOmitEmpty},
                    json::Field{"hash", &T::hash, json::kOmitEmpty},
                    json::Field{"bytes", &T::bytes, json::kOmitEmpty},
                    json::Field{"excerpts", &T::excerpts, json::kOmitEmpty},
                    json::Field{"excerpt_scan", &T::excerpt_scan, json::kOmitEmpty}};
}

template <std::same_as<DestinationInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::type, json::kOmitEmpty},
                    json::Field{"mode", &T::mode, json::kOmitEmpty},
                    json::Field{"status", &T::status, json::kOmitEmpty}};
}

template <std::same_as<HealthInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"component", &T::component, json::kOmitEmpty},
                    json::Field{"status", &T::status, json::kOmitEmpty},
                    json::Field{"reason", &T::reason, json::kOmitEmpty}};
}

template <std::same_as<UserAgentInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"version", &T::version, json::kOmitEmpty}};
}

template <std::same_as<VCSRefHeadInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"revision", &T::revision, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"type", &T::type, json::kOmitEmpty}};
}

template <std::same_as<VCSRefInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"head", &T::head, json::kOmitEmpty}};
}

template <std::same_as<VCSRepositoryURLInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"full", &T::full, json::kOmitEmpty}};
}

template <std::same_as<VCSRepositoryInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"url", &T::url, json::kOmitEmpty}};
}

template <std::same_as<VCSAttributionInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"method", &T::method, json::kOmitEmpty},
                    json::Field{"changed_files", &T::changed_files, json::kOmitEmpty},
                    json::Field{"matched_files", &T::matched_files, json::kOmitEmpty}};
}

template <std::same_as<VCSHookInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"phase", &T::phase, json::kOmitEmpty},
                    json::Field{"budget_ms", &T::budget_ms, json::kOmitEmpty},
                    json::Field{"elapsed_ms", &T::elapsed_ms, json::kOmitEmpty},
                    json::Field{"phase_elapsed_ms", &T::phase_elapsed_ms, json::kOmitEmpty},
                    json::Field{"git_spawns", &T::git_spawns, json::kOmitEmpty},
                    json::Field{"cut_short", &T::cut_short, json::kOmitEmpty}};
}

template <std::same_as<VCSInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"ref", &T::ref, json::kOmitEmpty},
                    json::Field{"repository", &T::repository, json::kOmitEmpty},
                    json::Field{"attribution", &T::attribution, json::kOmitEmpty},
                    json::Field{"hook", &T::hook, json::kOmitEmpty}};
}

template <std::same_as<GenAIAgentInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"description", &T::description, json::kOmitEmpty},
                    json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"version", &T::version, json::kOmitEmpty}};
}

template <std::same_as<GenAIContextInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"used_tokens", &T::used_tokens, json::kOmitEmpty},
                    json::Field{"limit_tokens", &T::limit_tokens, json::kOmitEmpty}};
}

template <std::same_as<GenAIConversationInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty}};
}

template <std::same_as<GenAIDataSourceInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty}};
}

template <std::same_as<GenAIEmbeddingsInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"dimension_count", &T::dimension_count, json::kOmitEmpty}};
}

template <std::same_as<GenAIEvaluationScoreInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"label", &T::label, json::kOmitEmpty},
                    json::Field{"value", &T::value, json::kOmitEmpty}};
}

template <std::same_as<GenAIEvaluationInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"explanation", &T::explanation, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"score", &T::score, json::kOmitEmpty}};
}

template <std::same_as<GenAIInputInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"messages", &T::messages, json::kOmitEmpty}};
}

template <std::same_as<GenAIOperationInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty}};
}

template <std::same_as<GenAIOutputInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"messages", &T::messages, json::kOmitEmpty},
                    json::Field{"type", &T::type, json::kOmitEmpty}};
}

template <std::same_as<GenAIPromptInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty}};
}

template <std::same_as<GenAIProviderInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty}};
}

template <std::same_as<GenAIRequestInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"choice_count", &T::choice_count, json::kOmitEmpty},
                    json::Field{"encoding_formats", &T::encoding_formats, json::kOmitEmpty},
                    json::Field{"frequency_penalty", &T::frequency_penalty, json::kOmitEmpty},
                    json::Field{"max_tokens", &T::max_tokens, json::kOmitEmpty},
                    json::Field{"model", &T::model, json::kOmitEmpty},
                    json::Field{"presence_penalty", &T::presence_penalty, json::kOmitEmpty},
                    json::Field{"seed", &T::seed, json::kOmitEmpty},
                    json::Field{"stop_sequences", &T::stop_sequences, json::kOmitEmpty},
                    json::Field{"stream", &T::stream, json::kOmitEmpty},
                    json::Field{"temperature", &T::temperature, json::kOmitEmpty},
                    json::Field{"top_k", &T::top_k, json::kOmitEmpty},
                    json::Field{"top_p", &T::top_p, json::kOmitEmpty}};
}

template <std::same_as<GenAIResponseInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"finish_reasons", &T::finish_reasons, json::kOmitEmpty},
                    json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"model", &T::model, json::kOmitEmpty},
                    json::Field{"time_to_first_chunk", &T::time_to_first_chunk, json::kOmitEmpty}};
}

template <std::same_as<GenAIRetrievalInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"documents", &T::documents, json::kOmitEmpty},
                    json::Field{"query_text", &T::query_text, json::kOmitEmpty}};
}

template <std::same_as<GenAITokenInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::type, json::kOmitEmpty}};
}

template <std::same_as<GenAIToolCallInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"arguments", &T::arguments, json::kOmitEmpty},
                    json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"result", &T::result, json::kOmitEmpty}};
}

template <std::same_as<GenAIToolInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"call", &T::call, json::kOmitEmpty},
                    json::Field{"definitions", &T::definitions, json::kOmitEmpty},
                    json::Field{"description", &T::description, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"type", &T::type, json::kOmitEmpty}};
}

template <std::same_as<GenAIUsageCacheCreationInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"input_tokens", &T::input_tokens, json::kOmitEmpty},
      json::Field{"ephemeral_1h_input_tokens", &T::ephemeral_1h_input_tokens, json::kOmitEmpty}};
}

template <std::same_as<GenAIUsageCacheReadInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"input_tokens", &T::input_tokens, json::kOmitEmpty}};
}

template <std::same_as<GenAIUsageReasoningInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"output_tokens", &T::output_tokens, json::kOmitEmpty}};
}

template <std::same_as<GenAIUsageInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"cache_creation", &T::cache_creation, json::kOmitEmpty},
                    json::Field{"cache_read", &T::cache_read, json::kOmitEmpty},
                    json::Field{"cost_usd", &T::cost_usd, json::kOmitEmpty},
                    json::Field{"input_tokens", &T::input_tokens, json::kOmitEmpty},
                    json::Field{"output_tokens", &T::output_tokens, json::kOmitEmpty},
                    json::Field{"reasoning", &T::reasoning, json::kOmitEmpty}};
}

template <std::same_as<GenAIWorkflowInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty}};
}

template <std::same_as<GenAIInfo> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"agent", &T::agent, json::kOmitEmpty},
                    json::Field{"context", &T::context, json::kOmitEmpty},
                    json::Field{"conversation", &T::conversation, json::kOmitEmpty},
                    json::Field{"data_source", &T::data_source, json::kOmitEmpty},
                    json::Field{"embeddings", &T::embeddings, json::kOmitEmpty},
                    json::Field{"evaluation", &T::evaluation, json::kOmitEmpty},
                    json::Field{"input", &T::input, json::kOmitEmpty},
                    json::Field{"operation", &T::operation, json::kOmitEmpty},
                    json::Field{"output", &T::output, json::kOmitEmpty},
                    json::Field{"prompt", &T::prompt, json::kOmitEmpty},
                    json::Field{"provider", &T::provider, json::kOmitEmpty},
                    json::Field{"request", &T::request, json::kOmitEmpty},
                    json::Field{"response", &T::response, json::kOmitEmpty},
                    json::Field{"retrieval", &T::retrieval, json::kOmitEmpty},
                    json::Field{"system_instructions", &T::system_instructions, json::kOmitEmpty},
                    json::Field{"token", &T::token, json::kOmitEmpty},
                    json::Field{"tool", &T::tool, json::kOmitEmpty},
                    json::Field{"usage", &T::usage, json::kOmitEmpty},
                    json::Field{"workflow", &T::workflow, json::kOmitEmpty}};
}

template <std::same_as<Event> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"timestamp", &T::timestamp},
                    json::Field{"sequence", &T::sequence, json::kOmitEmpty},
                    json::Field{"vendor", &T::vendor},
                    json::Field{"product", &T::product},
                    json::Field{"schema_version", &T::schema_version},
                    json::Field{"event", &T::event},
                    json::Field{"severity", &T::severity},
                    json::Field{"endpoint", &T::endpoint},
                    json::Field{"user", &T::user},
                    json::Field{"harness", &T::harness},
                    json::Field{"origin", &T::origin, json::kOmitEmpty},
                    json::Field{"error", &T::error, json::kOmitEmpty},
                    json::Field{"run", &T::run, json::kOmitEmpty},
                    json::Field{"session", &T::session, json::kOmitEmpty},
                    json::Field{"handoff", &T::handoff, json::kOmitEmpty},
                    json::Field{"share", &T::share, json::kOmitEmpty},
                    json::Field{"trace", &T::trace, json::kOmitEmpty},
                    json::Field{"jsonrpc", &T::jsonrpc, json::kOmitEmpty},
                    json::Field{"network", &T::network, json::kOmitEmpty},
                    json::Field{"rpc", &T::rpc, json::kOmitEmpty},
                    json::Field{"server", &T::server, json::kOmitEmpty},
                    json::Field{"client", &T::client, json::kOmitEmpty},
                    json::Field{"tool", &T::tool, json::kOmitEmpty},
                    json::Field{"file", &T::file, json::kOmitEmpty},
                    json::Field{"command", &T::command, json::kOmitEmpty},
                    json::Field{"mcp", &T::mcp, json::kOmitEmpty},
                    json::Field{"approval", &T::approval, json::kOmitEmpty},
                    json::Field{"policy", &T::policy, json::kOmitEmpty},
                    json::Field{"prompt", &T::prompt, json::kOmitEmpty},
                    json::Field{"turn", &T::turn, json::kOmitEmpty},
                    json::Field{"system_context", &T::system_context, json::kOmitEmpty},
                    json::Field{"content", &T::content, json::kOmitEmpty},
                    json::Field{"destination", &T::destination, json::kOmitEmpty},
                    json::Field{"health", &T::health, json::kOmitEmpty},
                    json::Field{"user_agent", &T::user_agent, json::kOmitEmpty},
                    json::Field{"vcs", &T::vcs, json::kOmitEmpty},
                    json::Field{"gen_ai", &T::gen_ai, json::kOmitEmpty},
                    json::Field{"model", &T::model, json::kOmitEmpty},
                    json::Field{"repository", &T::repository, json::kOmitEmpty},
                    json::Field{"branch", &T::branch, json::kOmitEmpty},
                    json::Field{"message", &T::message, json::kOmitEmpty},
                    json::Field{"raw", &T::raw, json::kOmitEmpty},
                    json::Field{"field_truncated", &T::truncated, json::kOmitEmpty}};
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
