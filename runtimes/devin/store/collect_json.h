// JSON field lists of the Devin CLI collector's cursor file and summary.
#pragma once

#include <tuple>

#include "runtimes/devin/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::devinsession {

constexpr auto JsonFields(json::Tag<PendingCall>) {
  return json::List{json::Field{"id", &PendingCall::id},
                    json::Field{"name", &PendingCall::name, json::kOmitEmpty},
                    json::Field{"model", &PendingCall::model, json::kOmitEmpty},
                    json::Field{"command", &PendingCall::command, json::kOmitEmpty},
                    json::Field{"path", &PendingCall::path, json::kOmitEmpty},
                    json::Field{"mcp_server", &PendingCall::mcp_server, json::kOmitEmpty},
                    json::Field{"mcp_tool", &PendingCall::mcp_tool, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{
      json::Field{"last_row_id", &Cursor::last_row_id},
      json::Field{"started", &Cursor::started},
      json::Field{"last_model", &Cursor::last_model, json::kOmitEmpty},
      json::Field{"recent_message_ids", &Cursor::recent_message_ids, json::kOmitEmpty},
      json::Field{"pending_calls", &Cursor::pending_calls, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sessions", &State::sessions}};
}

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(
      sessionsync::SessionCountFields(),
      std::tuple{json::Field{"events_suppressed_live", &Summary::events_suppressed_live}},
      sessionsync::RetentionFields(),
      std::tuple{json::Field{"sessions_pending", &Summary::sessions_pending}});
}

}  // namespace wispen::devinsession
