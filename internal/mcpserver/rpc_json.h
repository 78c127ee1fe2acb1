// JSON field lists of the wire records in rpc.h, in the order they are
// written.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/mcpserver/rpc.h"
#include "lib/json/mapping.h"

namespace wispen::mcpserver {

template <std::same_as<RpcError> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"code", &T::code}, json::Field{"message", &T::message}};
}

template <std::same_as<CallToolParams> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name},
                    json::Field{"arguments", &T::arguments, json::kOmitEmpty}};
}

template <std::same_as<GetPromptParams> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name},
                    json::Field{"arguments", &T::arguments, json::kOmitEmpty}};
}

template <std::same_as<TextContent> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::type}, json::Field{"text", &T::text}};
}

template <std::same_as<ToolResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"content", &T::content},
                    json::Field{"isError", &T::isError, json::kOmitEmpty}};
}

template <std::same_as<PromptMessage> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"role", &T::role}, json::Field{"content", &T::content}};
}

template <std::same_as<PromptResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"description", &T::description, json::kOmitEmpty},
                    json::Field{"messages", &T::messages}};
}

template <std::same_as<PromptArgument> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::Name}, json::Field{"description", &T::Description},
                    json::Field{"required", &T::Required, json::kOmitEmpty}};
}

}  // namespace wispen::mcpserver
