// JSON field list of the token-usage record, as Zed writes it and as the
// collector's cursor file keeps it.
#pragma once

#include <tuple>

#include "runtimes/zed/store/store.h"
#include "lib/json/mapping.h"

namespace wispen::zedsession {

constexpr auto JsonFields(json::Tag<TokenUsage>) {
  return json::List{
      json::Field{"input_tokens", &TokenUsage::input_tokens},
      json::Field{"output_tokens", &TokenUsage::output_tokens},
      json::Field{"cache_creation_input_tokens", &TokenUsage::cache_creation_input_tokens},
      json::Field{"cache_read_input_tokens", &TokenUsage::cache_read_input_tokens}};
}

}  // namespace wispen::zedsession
