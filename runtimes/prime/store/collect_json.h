// The JSON keys of the pass summary and of the cursor file, in the order
// they are written.
#pragma once

#include <concepts>
#include <tuple>

#include "runtimes/prime/store/collect.h"
#include "internal/sessionsync/path_cursors_json.h"
#include "lib/json/mapping.h"

namespace wispen::primesession {

template <std::same_as<Summary> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple_cat(sessionsync::SessionCountFields(),
                        std::tuple{json::Field{"malformed_lines", &T::malformed_lines}},
                        sessionsync::RetentionFields());
}

template <std::same_as<Cursor> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"last_line", &T::last_line}, json::Field{"started", &T::started},
                    json::Field{"mod_time_ms", &T::mod_time_ms, json::kOmitEmpty},
                    json::Field{"size_bytes", &T::size_bytes, json::kOmitEmpty},
                    json::Field{"subagent_of", &T::subagent_of, json::kOmitEmpty}};
}

}  // namespace wispen::primesession
