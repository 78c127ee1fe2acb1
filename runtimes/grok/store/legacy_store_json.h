// JSON field lists of the pre-2.0 Grok Build session files. Every key is
// left out when empty, so that a lifecycle row written back (the YOLO toggle
// keeps the whole row) carries only what it had.
#pragma once

#include <tuple>

#include "runtimes/grok/store/legacy_store.h"
#include "lib/json/mapping.h"

namespace wispen::groksession {

constexpr auto JsonFields(json::Tag<Summary>) {
  return json::List{json::Field{"created_at", &Summary::CreatedAt},
                    json::Field{"updated_at", &Summary::UpdatedAt},
                    json::Field{"generated_title", &Summary::GeneratedTitle},
                    json::Field{"session_summary", &Summary::SessionSummary},
                    json::Field{"current_model_id", &Summary::CurrentModelID},
                    json::Field{"head_branch", &Summary::HeadBranch},
                    json::Field{"head_commit", &Summary::HeadCommit},
                    json::Field{"session_kind", &Summary::SessionKind},
                    json::Field{"num_messages", &Summary::NumMessages},
                    json::Field{"num_chat_messages", &Summary::NumChatMessages},
                    json::Field{"chat_format_version", &Summary::ChatFormat},
                    json::Field{"last_active_at", &Summary::LastActiveAt},
                    json::Field{"request_id", &Summary::RequestID},
                    json::Field{"grok_home", &Summary::GrokHome}};
}

constexpr auto JsonFields(json::Tag<PromptContext>) {
  return json::List{json::Field{"working_directory", &PromptContext::WorkingDirectory},
                    json::Field{"os_name", &PromptContext::OSName},
                    json::Field{"shell_path", &PromptContext::ShellPath},
                    json::Field{"version", &PromptContext::Version},
                    json::Field{"prompt_mode", &PromptContext::PromptMode},
                    json::Field{"is_non_interactive", &PromptContext::IsNonInteractive}};
}

constexpr auto JsonFields(json::Tag<Reasoning>) {
  return json::List{json::Field{"text", &Reasoning::Text, json::kOmitEmpty},
                    json::Field{"encrypted", &Reasoning::Encrypted, json::kOmitEmpty},
                    json::Field{"id", &Reasoning::ID, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ToolCall>) {
  return json::List{json::Field{"id", &ToolCall::ID, json::kOmitEmpty},
                    json::Field{"name", &ToolCall::Name, json::kOmitEmpty},
                    json::Field{"arguments", &ToolCall::Arguments, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<ChatMessage>) {
  return json::List{
      json::Field{"type", &ChatMessage::Type, json::kOmitEmpty},
      json::Field{"content", &ChatMessage::Content, json::kOmitEmpty},
      json::Field{"reasoning", &ChatMessage::Reasoning, json::kOmitEmpty},
      json::Field{"tool_calls", &ChatMessage::ToolCalls, json::kOmitEmpty},
      json::Field{"tool_call_id", &ChatMessage::ToolCallID, json::kOmitEmpty},
      json::Field{"model_id", &ChatMessage::ModelID, json::kOmitEmpty},
      json::Field{"model_fingerprint", &ChatMessage::ModelFingerprint, json::kOmitEmpty},
      json::Field{"synthetic_reason", &ChatMessage::SyntheticReason, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LifecycleEvent>) {
  using L = LifecycleEvent;
  return json::List{
      json::Field{"type", &L::Type, json::kOmitEmpty},
      json::Field{"ts", &L::TS, json::kOmitEmpty},
      json::Field{"session_id", &L::SessionID, json::kOmitEmpty},
      json::Field{"turn_number", &L::TurnNumber, json::kOmitEmpty},
      json::Field{"model_id", &L::ModelID, json::kOmitEmpty},
      json::Field{"tool_name", &L::ToolName, json::kOmitEmpty},
      json::Field{"decision", &L::Decision, json::kOmitEmpty},
      json::Field{"wait_ms", &L::WaitMS, json::kOmitEmpty},
      json::Field{"duration_ms", &L::DurationMS, json::kOmitEmpty},
      json::Field{"outcome", &L::Outcome, json::kOmitEmpty},
      json::Field{"cancellation_category", &L::CancellationCategory, json::kOmitEmpty},
      json::Field{"tool_call_id", &L::ToolCallID, json::kOmitEmpty},
      json::Field{"conversation_message_count", &L::ConversationMessageCount, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<TurnUsage>) {
  using U = TurnUsage;
  return json::List{json::Field{"inputTokens", &U::InputTokens},
                    json::Field{"outputTokens", &U::OutputTokens},
                    json::Field{"totalTokens", &U::TotalTokens},
                    json::Field{"cachedReadTokens", &U::CachedReadTokens},
                    json::Field{"cacheCreationTokens", &U::CacheCreationTokens},
                    json::Field{"reasoningTokens", &U::ReasoningTokens},
                    json::Field{"modelCalls", &U::ModelCalls},
                    json::Field{"modelUsage", &U::ModelUsage}};
}

constexpr auto JsonFields(json::Tag<UpdateBody>) {
  using B = UpdateBody;
  return json::List{json::Field{"sessionUpdate", &B::SessionUpdate},
                    json::Field{"content", &B::Content},
                    json::Field{"toolCallId", &B::ToolCallID},
                    json::Field{"title", &B::Title},
                    json::Field{"status", &B::Status},
                    json::Field{"rawInput", &B::RawInput},
                    json::Field{"rawOutput", &B::RawOutputJSON},
                    json::Field{"entries", &B::Entries},
                    json::Field{"event_name", &B::EventName},
                    json::Field{"prompt_id", &B::PromptID},
                    json::Field{"stop_reason", &B::StopReason},
                    json::Field{"elapsed_ms", &B::ElapsedMS},
                    json::Field{"usage", &B::Usage},
                    json::Field{"_meta", &B::MetaJSON}};
}

constexpr auto JsonFields(json::Tag<UpdateMeta>) {
  return json::List{json::Field{"eventId", &UpdateMeta::EventID},
                    json::Field{"agentTimestampMs", &UpdateMeta::AgentTimestampMS},
                    json::Field{"promptId", &UpdateMeta::PromptID}};
}

constexpr auto JsonFields(json::Tag<UpdateParams>) {
  return json::List{json::Field{"update", &UpdateParams::Update},
                    json::Field{"_meta", &UpdateParams::Meta}};
}

constexpr auto JsonFields(json::Tag<Update>) {
  return json::List{json::Field{"timestamp", &Update::Timestamp},
                    json::Field{"timestamp_us", &Update::TimestampUS},
                    json::Field{"method", &Update::Method}, json::Field{"params", &Update::Params}};
}

}  // namespace wispen::groksession
