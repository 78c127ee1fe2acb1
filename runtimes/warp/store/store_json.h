// JSON field lists of the conversation records Warp stores as JSON.
#pragma once

#include <tuple>

#include "runtimes/warp/store/store.h"
#include "lib/json/mapping.h"

namespace wispen::warpsession {

constexpr auto JsonFields(json::Tag<ConversationData>) {
  return json::List{
      json::Field{"parent_conversation_id", &ConversationData::ParentConversationID},
      json::Field{"parent_agent_id", &ConversationData::ParentAgentID},
      json::Field{"agent_name", &ConversationData::AgentName},
      json::Field{"orchestration_harness_type", &ConversationData::OrchestrationHarnessType},
      json::Field{"orchestration_avatar_id", &ConversationData::OrchestrationAvatarID},
      json::Field{"is_remote_child", &ConversationData::IsRemoteChild},
      json::Field{"run_id", &ConversationData::RunID}};
}

constexpr auto JsonFields(json::Tag<ConversationSummary>) {
  return json::List{
      json::Field{"title", &ConversationSummary::Title},
      json::Field{"initial_working_directory", &ConversationSummary::InitialWorkingDirectory},
      json::Field{"is_unlisted_auto_code_diff", &ConversationSummary::IsUnlistedAutoCodeDiff}};
}

}  // namespace wispen::warpsession
