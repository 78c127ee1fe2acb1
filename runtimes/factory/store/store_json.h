// The JSON field lists of the Factory Droid files the store reads.
#pragma once

#include <concepts>
#include <tuple>

#include "runtimes/factory/store/store.h"
#include "lib/json/mapping.h"

namespace wispen::factorysession {

template <std::same_as<TokenUsage> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"inputTokens", &T::inputTokens},
                    json::Field{"outputTokens", &T::outputTokens},
                    json::Field{"cacheCreationTokens", &T::cacheCreationTokens},
                    json::Field{"cacheReadTokens", &T::cacheReadTokens},
                    json::Field{"thinkingTokens", &T::thinkingTokens},
                    json::Field{"factoryCredits", &T::factoryCredits}};
}

template <std::same_as<Settings> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"model", &T::model},
      json::Field{"providerLock", &T::providerLock},
      json::Field{"assistantActiveTimeMs", &T::assistantActiveTimeMs},
      json::Field{"tokenUsage", &T::tokenUsage},
      json::Field{"inclusiveTokenUsage", &T::inclusiveTokenUsage},
      json::Field{"childInclusiveTokenUsageBySessionId", &T::childInclusiveTokenUsageBySessionId}};
}

template <std::same_as<Block> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"type", &T::type},        json::Field{"id", &T::id},
      json::Field{"text", &T::text},        json::Field{"thinking", &T::thinking},
      json::Field{"name", &T::name},        json::Field{"input", &T::input},
      json::Field{"content", &T::content},  json::Field{"tool_use_id", &T::tool_use_id},
      json::Field{"is_error", &T::is_error}};
}

template <std::same_as<Message> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"role", &T::role}, json::Field{"visibility", &T::visibility},
                    json::Field{"model", &T::model}, json::Field{"content", &T::content},
                    json::Field{"thinking", &T::thinking}};
}

template <std::same_as<AnchorMessage> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id}};
}

template <std::same_as<Record> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::type},
                    json::Field{"id", &T::id},
                    json::Field{"timestamp", &T::timestamp},
                    json::Field{"title", &T::title},
                    json::Field{"cwd", &T::cwd},
                    json::Field{"message", &T::message},
                    json::Field{"summaryText", &T::summaryText},
                    json::Field{"summaryTokens", &T::summaryTokens},
                    json::Field{"anchorMessage", &T::anchorMessage}};
}

}  // namespace wispen::factorysession
