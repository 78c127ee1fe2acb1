// JSON field lists of the agent-host usage.json.
#pragma once

#include <tuple>

#include "runtimes/grok/store/agent_host.h"
#include "lib/json/mapping.h"

namespace wispen::groksession {

constexpr auto JsonFields(json::Tag<AgentHostTurnUsage>) {
  using T = AgentHostTurnUsage;
  return json::List{json::Field{"turnNumber", &T::TurnNumber},
                    json::Field{"endedAt", &T::EndedAt},
                    json::Field{"turnId", &T::TurnID},
                    json::Field{"inputTokens", &T::InputTokens},
                    json::Field{"outputTokens", &T::OutputTokens},
                    json::Field{"cachedReadTokens", &T::CachedReadTokens},
                    json::Field{"cacheCreationTokens", &T::CacheCreationTokens},
                    json::Field{"reasoningTokens", &T::ReasoningTokens},
                    json::Field{"totalTokens", &T::TotalTokens},
                    json::Field{"modelCalls", &T::ModelCalls},
                    json::Field{"primaryModelId", &T::PrimaryModelID}};
}

constexpr auto JsonFields(json::Tag<AgentHostUsage>) {
  return json::List{json::Field{"sessionId", &AgentHostUsage::SessionID},
                    json::Field{"updatedAt", &AgentHostUsage::UpdatedAt},
                    json::Field{"turns", &AgentHostUsage::Turns}};
}

}  // namespace wispen::groksession
