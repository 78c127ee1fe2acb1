// JSON field lists of the fx event log's envelope and payload records.
#pragma once

#include <tuple>

#include "runtimes/fx/store/events.h"
#include "runtimes/fx/store/store_json.h"
#include "lib/json/mapping.h"

namespace wispen::fxsession {

constexpr auto JsonFields(json::Tag<ModelUsage>) {
  using R = ModelUsage;
  return json::List{json::Field{"model", &R::Model, json::kOmitEmpty},
                    json::Field{"total_cost", &R::TotalCost, json::kOmitEmpty},
                    json::Field{"input_tokens", &R::InputTokens, json::kOmitEmpty},
                    json::Field{"output_tokens", &R::OutputTokens, json::kOmitEmpty},
                    json::Field{"cache_read_tokens", &R::CacheReadTokens, json::kOmitEmpty},
                    json::Field{"cache_write_tokens", &R::CacheWriteTokens, json::kOmitEmpty},
                    json::Field{"reasoning_tokens", &R::ReasoningTokens, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<UsageSnapshot>) {
  using R = UsageSnapshot;
  return json::List{json::Field{"billing", &R::Billing, json::kOmitEmpty},
                    json::Field{"api_duration_ms", &R::APIDurationMS, json::kOmitEmpty},
                    json::Field{"wall_duration_ms", &R::WallDurationMS, json::kOmitEmpty},
                    json::Field{"total_cost", &R::TotalCost, json::kOmitEmpty},
                    json::Field{"input_tokens", &R::InputTokens, json::kOmitEmpty},
                    json::Field{"output_tokens", &R::OutputTokens, json::kOmitEmpty},
                    json::Field{"cache_read_tokens", &R::CacheReadTokens, json::kOmitEmpty},
                    json::Field{"cache_write_tokens", &R::CacheWriteTokens, json::kOmitEmpty},
                    json::Field{"billable_web_search_calls", &R::BillableWebSearchCalls, json::kOmitEmpty},
                    json::Field{"lines_added", &R::LinesAdded, json::kOmitEmpty},
                    json::Field{"lines_removed", &R::LinesRemoved, json::kOmitEmpty},
                    json::Field{"models", &R::Models, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<SessionStarted>) {
  using R = SessionStarted;
  return json::List{json::Field{"id", &R::ID, json::kOmitEmpty},
                    json::Field{"created_at_ms", &R::CreatedAtMS, json::kOmitEmpty},
                    json::Field{"origin_workspace_root", &R::OriginWorkspaceRoot, json::kOmitEmpty},
                    json::Field{"workspace_root", &R::WorkspaceRoot, json::kOmitEmpty},
                    json::Field{"conversation_language", &R::ConversationLang, json::kOmitEmpty},
                    json::Field{"preferences", &R::Preferences, json::kOmitEmpty},
                    json::Field{"usage", &R::Usage, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<WorkspaceRebound>) {
  using R = WorkspaceRebound;
  return json::List{json::Field{"previous_workspace_root", &R::PreviousWorkspaceRoot, json::kOmitEmpty},
                    json::Field{"workspace_root", &R::WorkspaceRoot, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<UserImage>) {
  using R = UserImage;
  return json::List{json::Field{"id", &R::ID, json::kOmitEmpty},
                    json::Field{"path", &R::Path, json::kOmitEmpty},
                    json::Field{"media_type", &R::MediaType, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<UserTurn>) {
  using R = UserTurn;
  return json::List{json::Field{"text", &R::Text, json::kOmitEmpty},
                    json::Field{"images", &R::Images, json::kOmitEmpty},
                    json::Field{"work_id", &R::WorkID, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ToolCall>) {
  using R = ToolCall;
  return json::List{json::Field{"id", &R::ID, json::kOmitEmpty},
                    json::Field{"name", &R::Name, json::kOmitEmpty},
                    json::Field{"arguments_json", &R::ArgumentsJSON, json::kOmitEmpty},
                    json::Field{"provider_result", &R::ProviderResult, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Lifecycle>) {
  using R = Lifecycle;
  return json::List{json::Field{"turn_id", &R::TurnID, json::kOmitEmpty},
                    json::Field{"call_id", &R::CallID, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<DiffLine>) {
  using R = DiffLine;
  return json::List{json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"old_line", &R::OldLine, json::kOmitEmpty},
                    json::Field{"new_line", &R::NewLine, json::kOmitEmpty},
                    json::Field{"text", &R::Text, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<CommittedFile>) {
  using R = CommittedFile;
  return json::List{json::Field{"path", &R::Path, json::kOmitEmpty},
                    json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"lines", &R::Lines, json::kOmitEmpty},
                    json::Field{"additions", &R::Additions, json::kOmitEmpty},
                    json::Field{"deletions", &R::Deletions, json::kOmitEmpty},
                    json::Field{"truncated", &R::Truncated, json::kOmitEmpty},
                    json::Field{"lifecycle_id", &R::LifecycleID, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<CommandReplay>) {
  using R = CommandReplay;
  return json::List{json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"handle", &R::Handle, json::kOmitEmpty},
                    json::Field{"framed_bytes", &R::FramedBytes, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ProcessOutcome>) {
  using R = ProcessOutcome;
  return json::List{json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"value", &R::Value, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TerminalReturns>) {
  using R = TerminalReturns;
  return json::List{json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"value", &R::Value, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TerminalOutcome>) {
  using R = TerminalOutcome;
  return json::List{json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"code", &R::Code, json::kOmitEmpty},
                    json::Field{"outcome", &R::Outcome, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ToolResult>) {
  using R = ToolResult;
  return json::List{json::Field{"tool_call_id", &R::ToolCallID, json::kOmitEmpty},
                    json::Field{"tool_name", &R::ToolName, json::kOmitEmpty},
                    json::Field{"status", &R::Status, json::kOmitEmpty},
                    json::Field{"output", &R::Output, json::kOmitEmpty},
                    json::Field{"output_handle", &R::OutputHandle, json::kOmitEmpty},
                    json::Field{"preview", &R::Preview, json::kOmitEmpty},
                    json::Field{"output_bytes", &R::OutputBytes, json::kOmitEmpty},
                    json::Field{"stored_output_bytes", &R::StoredOutputBytes, json::kOmitEmpty},
                    json::Field{"truncated", &R::Truncated, json::kOmitEmpty},
                    json::Field{"provider_native", &R::ProviderNative, json::kOmitEmpty},
                    json::Field{"created_at_ms", &R::CreatedAtMS, json::kOmitEmpty},
                    json::Field{"permission_feedback", &R::PermissionFeedback, json::kOmitEmpty},
                    json::Field{"committed_file_presentation", &R::CommittedFile, json::kOmitEmpty},
                    json::Field{"command_output_replay", &R::CommandOutputReplay, json::kOmitEmpty},
                    json::Field{"command_process_presentation", &R::CommandProcess, json::kOmitEmpty},
                    json::Field{"terminal_action_presentation", &R::TerminalAction, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ToolStep>) {
  using R = ToolStep;
  return json::List{json::Field{"assistant", &R::Assistant, json::kOmitEmpty},
                    json::Field{"tool_calls", &R::ToolCalls, json::kOmitEmpty},
                    json::Field{"tool_results", &R::ToolResults, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<FileRecord>) {
  using R = FileRecord;
  return json::List{json::Field{"path", &R::Path, json::kOmitEmpty},
                    json::Field{"new_path", &R::NewPath, json::kOmitEmpty},
                    json::Field{"tool_call_id", &R::ToolCallID, json::kOmitEmpty},
                    json::Field{"tool_name", &R::ToolName, json::kOmitEmpty},
                    json::Field{"action", &R::Action, json::kOmitEmpty},
                    json::Field{"status", &R::Status, json::kOmitEmpty},
                    json::Field{"model_view_covers_full_file", &R::FullFileSeen, json::kOmitEmpty},
                    json::Field{"stale", &R::Stale, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TokenProgress>) {
  using R = TokenProgress;
  return json::List{json::Field{"input_tokens", &R::InputTokens, json::kOmitEmpty},
                    json::Field{"output_tokens", &R::OutputTokens, json::kOmitEmpty},
                    json::Field{"input_exact", &R::InputExact, json::kOmitEmpty},
                    json::Field{"output_exact", &R::OutputExact, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TurnSummary>) {
  using R = TurnSummary;
  return json::List{json::Field{"started_at_ms", &R::StartedAtMS, json::kOmitEmpty},
                    json::Field{"completed_at_ms", &R::CompletedAtMS, json::kOmitEmpty},
                    json::Field{"thinking_duration_ms", &R::ThinkingDurationMS, json::kOmitEmpty},
                    json::Field{"turn_duration_ms", &R::TurnDurationMS, json::kOmitEmpty},
                    json::Field{"token_progress", &R::TokenProgress, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Execution>) {
  using R = Execution;
  return json::List{json::Field{"schema_version", &R::SchemaVersion, json::kOmitEmpty},
                    json::Field{"tool_steps", &R::ToolSteps, json::kOmitEmpty},
                    json::Field{"files", &R::Files, json::kOmitEmpty},
                    json::Field{"turn_summary", &R::TurnSummary, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Turn>) {
  using R = Turn;
  return json::List{json::Field{"kind", &R::Kind, json::kOmitEmpty},
                    json::Field{"user", &R::User, json::kOmitEmpty},
                    json::Field{"assistant", &R::Assistant, json::kOmitEmpty},
                    json::Field{"execution", &R::Execution, json::kOmitEmpty},
                    json::Field{"log_path", &R::LogPath, json::kOmitEmpty},
                    json::Field{"expect_url", &R::ExpectURL, json::kOmitEmpty},
                    json::Field{"url", &R::URL, json::kOmitEmpty},
                    json::Field{"tool_call", &R::ToolCall, json::kOmitEmpty},
                    json::Field{"completed_tool_names", &R::CompletedToolNames, json::kOmitEmpty},
                    json::Field{"terminal_reason", &R::TerminalReason, json::kOmitEmpty},
                    json::Field{"summary", &R::Summary, json::kOmitEmpty},
                    json::Field{"removed_turn_count", &R::RemovedTurnCount, json::kOmitEmpty},
                    json::Field{"compaction_count", &R::CompactionCount, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TurnCommitted>) {
  using R = TurnCommitted;
  return json::List{json::Field{"conversation_language", &R::ConversationLang, json::kOmitEmpty},
                    json::Field{"total_input_tokens", &R::TotalInputTokens, json::kOmitEmpty},
                    json::Field{"total_output_tokens", &R::TotalOutputTokens, json::kOmitEmpty},
                    json::Field{"work_id", &R::WorkID, json::kOmitEmpty},
                    json::Field{"turn", &R::Turn, json::kOmitEmpty}};
}

// The envelope without its payload (which is looked at separately, since
// an absent payload and a null one differ).
struct Envelope {
  int64_t SchemaVersion = 0;
  std::string LogGeneration;
  uint64_t Seq = 0;
  std::string EventID;
  int64_t TimestampMS = 0;
  std::string Kind;
};

constexpr auto JsonFields(json::Tag<Envelope>) {
  using R = Envelope;
  return json::List{json::Field{"schema_version", &R::SchemaVersion},
                    json::Field{"log_generation", &R::LogGeneration},
                    json::Field{"seq", &R::Seq},
                    json::Field{"event_id", &R::EventID},
                    json::Field{"timestamp_ms", &R::TimestampMS},
                    json::Field{"kind", &R::Kind}};
}

}  // namespace wispen::fxsession
