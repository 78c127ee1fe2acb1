// JSON field lists of the OpenClaw cursor file.
#pragma once

#include <concepts>
#include <tuple>

#include "runtimes/openclaw/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::openclawsession {

template <std::same_as<Cursor> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"last_order", &T::last_order},
                    json::Field{"updated_at_ms", &T::updated_at_ms, json::kOmitEmpty}};
}

template <std::same_as<State> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"version", &T::version}, json::Field{"traces", &T::traces}};
}

}  // namespace wispen::openclawsession
