// JSON field lists of the Devin API records and the pull state; included only
// by the files that decode or encode them.
#pragma once

#include <concepts>
#include <tuple>

#include "runtimes/devin/store/cloud/devincloud.h"
#include "lib/json/mapping.h"

namespace wispen::devincloud {

template <std::same_as<PullRequest> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"url", &T::url}, json::Field{"number", &T::number}};
}

template <std::same_as<Session> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"url", &T::url},
                    json::Field{"status", &T::status},
                    json::Field{"status_detail", &T::status_detail},
                    json::Field{"title", &T::title},
                    json::Field{"tags", &T::tags},
                    json::Field{"user_id", &T::user_id},
                    json::Field{"org_id", &T::org_id},
                    json::Field{"created_at", &T::created_at},
                    json::Field{"updated_at", &T::updated_at},
                    json::Field{"acus_consumed", &T::acus_consumed},
                    json::Field{"pull_requests", &T::pull_requests},
                    json::Field{"parent_session_id", &T::parent_session_id},
                    json::Field{"child_session_ids", &T::child_session_ids},
                    json::Field{"origin", &T::origin},
                    json::Field{"is_archived", &T::is_archived}};
}

template <std::same_as<Message> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"event_id", &T::event_id}, json::Field{"source", &T::source},
                    json::Field{"message", &T::message},
                    json::Field{"created_at", &T::created_at}};
}

template <class Item>
struct Page {
  std::vector<Item> items;
  std::optional<std::string> end_cursor;
  bool has_next_page = false;
  int64_t total = 0;
};

template <class T>
  requires std::same_as<T, Page<typename decltype(T::items)::value_type>>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"items", &T::items}, json::Field{"end_cursor", &T::end_cursor},
                    json::Field{"has_next_page", &T::has_next_page},
                    json::Field{"total", &T::total}};
}

template <std::same_as<SessionState> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"updated_at", &T::updated_at},
                    json::Field{"status", &T::status},
                    json::Field{"synced_at", &T::synced_at},
                    json::Field{"done", &T::done},
                    json::Field{"ended_emitted", &T::ended_emitted},
                    json::Field{"uploaded_at", &T::uploaded_at},
                    json::Field{"emitted", &T::emitted}};
}

template <std::same_as<State> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"sessions", &T::sessions}};
}

template <std::same_as<serviceAccount> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"client_email", &T::client_email},
                    json::Field{"private_key", &T::private_key},
                    json::Field{"token_uri", &T::token_uri}};
}

}  // namespace wispen::devincloud
