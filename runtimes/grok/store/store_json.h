// JSON field lists of the Grok Build files read here and of the cursor file.
#pragma once

#include <tuple>

#include "runtimes/grok/store/legacy_store_json.h"
#include "runtimes/grok/store/store.h"
#include "lib/json/mapping.h"

namespace wispen::groksession {

constexpr auto JsonFields(json::Tag<AgentHostMeta>) {
  return json::List{json::Field{"sessionId", &AgentHostMeta::SessionID},
                    json::Field{"origin", &AgentHostMeta::Origin},
                    json::Field{"createdAtMs", &AgentHostMeta::CreatedAtMS},
                    json::Field{"updatedAtMs", &AgentHostMeta::UpdatedAtMS},
                    json::Field{"title", &AgentHostMeta::Title},
                    json::Field{"isArchived", &AgentHostMeta::IsArchived},
                    json::Field{"workspacePaths", &AgentHostMeta::WorkspacePaths},
                    json::Field{"latestRootBlobIdHex", &AgentHostMeta::LatestRootBlobID}};
}

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"updated_at_ms", &Cursor::UpdatedAtMS, json::kOmitEmpty},
                    json::Field{"events", &Cursor::Events, json::kOmitEmpty},
                    json::Field{"chat_line", &Cursor::ChatLine, json::kOmitEmpty},
                    json::Field{"lifecycle_line", &Cursor::LifecycleLine, json::kOmitEmpty},
                    json::Field{"updates_line", &Cursor::UpdatesLine, json::kOmitEmpty},
                    json::Field{"started", &Cursor::Started, json::kOmitEmpty},
                    json::Field{"chat_rewrites", &Cursor::ChatRewrites, json::kOmitEmpty},
                    json::Field{"updates_rewrites", &Cursor::UpdatesRewrites, json::kOmitEmpty},
                    json::Field{"conversation", &Cursor::Conversation, json::kOmitEmpty},
                    json::Field{"usage_turns", &Cursor::UsageTurns, json::kOmitEmpty},
                    json::Field{"usage_until_us", &Cursor::UsageUntilUS, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<AgentHostCursor>) {
  return json::List{
      json::Field{"updated_at_ms", &AgentHostCursor::UpdatedAtMS, json::kOmitEmpty},
      json::Field{"events", &AgentHostCursor::Events, json::kOmitEmpty},
      json::Field{"started", &AgentHostCursor::Started, json::kOmitEmpty},
      json::Field{"transcript_order", &AgentHostCursor::TranscriptOrder, json::kOmitEmpty},
      json::Field{"transcript_rewrites", &AgentHostCursor::TranscriptRewrites, json::kOmitEmpty},
      json::Field{"usage_turns", &AgentHostCursor::UsageTurns, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::Version},
                    json::Field{"sessions", &State::Sessions},
                    json::Field{"agent_host", &State::AgentHost, json::kOmitEmpty}};
}

}  // namespace wispen::groksession
