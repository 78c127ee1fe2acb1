// JSON field lists of the Cursor usage state file and sync summary.
#pragma once

#include <concepts>
#include <tuple>

#include "runtimes/cursor/store/usage/collect.h"
#include "lib/json/mapping.h"

namespace wispen::cursorusage {

template <std::same_as<Cursor> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"covered_from_ms", &T::CoveredFromMS, json::kOmitEmpty},
                    json::Field{"high_water_ms", &T::HighWaterMS, json::kOmitEmpty},
                    json::Field{"seen_from_ms", &T::SeenFromMS, json::kOmitEmpty},
                    json::Field{"seen", &T::Seen, json::kOmitEmpty},
                    json::Field{"last_sync_ms", &T::LastSyncMS, json::kOmitEmpty}};
}

template <std::same_as<State> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"version", &T::version}, json::Field{"scopes", &T::scopes}};
}

template <std::same_as<Summary> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"scope", &T::scope},
                    json::Field{"window_start", &T::window_start},
                    json::Field{"window_end", &T::window_end},
                    json::Field{"fetched", &T::fetched},
                    json::Field{"emitted", &T::emitted},
                    json::Field{"duplicates", &T::duplicates},
                    json::Field{"no_usage", &T::no_usage}};
}

}  // namespace wispen::cursorusage
