// JSON field lists of the OpenCode and Kilo Code collector's cursor file and
// summary.
#pragma once

#include <tuple>

#include "runtimes/opencode/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::opencodesession {

template <std::same_as<Cursor> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"last_order", &T::last_order},
                    json::Field{"updated_at_ms", &T::updated_at_ms, json::kOmitEmpty},
                    json::Field{"emitted", &T::emitted, json::kOmitEmpty}};
}

template <std::same_as<State> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"version", &T::version}, json::Field{"traces", &T::traces}};
}

template <std::same_as<Summary> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple_cat(sessionsync::TraceCountFields(), sessionsync::RetentionFields());
}

}  // namespace wispen::opencodesession
