// The JSON keys of the pass summary and of the cursor file, in the order
// they are written.
#pragma once

#include <concepts>
#include <tuple>

#include "runtimes/factory/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::factorysession {

template <std::same_as<Summary> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple_cat(sessionsync::SessionCountFields(),
                        std::tuple{json::Field{"malformed_lines", &T::malformed_lines},
                                   json::Field{"partial_sessions", &T::partial_sessions}},
                        sessionsync::RetentionFields());
}

template <std::same_as<UsageTotals> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"input_tokens", &T::input_tokens, json::kOmitEmpty},
      json::Field{"output_tokens", &T::output_tokens, json::kOmitEmpty},
      json::Field{"cache_creation_tokens", &T::cache_creation_tokens, json::kOmitEmpty},
      json::Field{"cache_read_tokens", &T::cache_read_tokens, json::kOmitEmpty},
      json::Field{"thinking_tokens", &T::thinking_tokens, json::kOmitEmpty},
      json::Field{"factory_credits", &T::factory_credits, json::kOmitEmpty}};
}

template <std::same_as<Cursor> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"source_path", &T::source_path, json::kOmitEmpty},
                    json::Field{"last_line", &T::last_line},
                    json::Field{"started", &T::started},
                    json::Field{"mtime_ms", &T::mtime_ms, json::kOmitEmpty},
                    json::Field{"size_bytes", &T::size_bytes, json::kOmitEmpty},
                    json::Field{"settings_mtime_ms", &T::settings_mtime_ms, json::kOmitEmpty},
                    json::Field{"usage_totals", &T::usage_totals, json::kOmitEmpty},
                    json::Field{"long_lines", &T::long_lines, json::kOmitEmpty}};
}

template <std::same_as<State> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"version", &T::version}, json::Field{"sessions", &T::sessions}};
}

}  // namespace wispen::factorysession
