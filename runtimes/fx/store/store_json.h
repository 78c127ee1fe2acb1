// JSON field lists of the fx manifest and the cursor file.
#pragma once

#include <tuple>

#include "runtimes/fx/store/state.h"
#include "runtimes/fx/store/store.h"
#include "lib/json/mapping.h"

namespace wispen::fxsession {

constexpr auto JsonFields(json::Tag<Preferences>) {
  return json::List{json::Field{"provider", &Preferences::Provider},
                    json::Field{"model", &Preferences::Model},
                    json::Field{"effort", &Preferences::Effort},
                    json::Field{"fast_mode", &Preferences::FastMode, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Manifest>) {
  return json::List{json::Field{"schema_version", &Manifest::SchemaVersion},
                    json::Field{"storage_format", &Manifest::StorageFormat},
                    json::Field{"id", &Manifest::ID},
                    json::Field{"log_generation", &Manifest::LogGeneration},
                    json::Field{"created_at_ms", &Manifest::CreatedAtMS},
                    json::Field{"updated_at_ms", &Manifest::UpdatedAtMS},
                    json::Field{"origin_workspace_root", &Manifest::OriginWorkspaceRoot},
                    json::Field{"workspace_root", &Manifest::WorkspaceRoot},
                    json::Field{"conversation_language", &Manifest::ConversationLang},
                    json::Field{"history_len", &Manifest::HistoryLen},
                    json::Field{"total_input_tokens", &Manifest::TotalInputTokens},
                    json::Field{"total_output_tokens", &Manifest::TotalOutputTokens},
                    json::Field{"last_event_seq", &Manifest::LastEventSeq},
                    json::Field{"event_log_bytes", &Manifest::EventLogBytes},
                    json::Field{"preferences", &Manifest::Preferences, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"generation", &Cursor::generation},
                    json::Field{"last_seq", &Cursor::last_seq},
                    json::Field{"started", &Cursor::started},
                    json::Field{"updated_at_ms", &Cursor::updated_at_ms, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sessions", &State::sessions}};
}

}  // namespace wispen::fxsession
