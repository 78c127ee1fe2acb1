// JSON members of a validation report.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/ci/validate.h"
#include "lib/json/mapping.h"

namespace wispen::ci {

template <std::same_as<ValidationStage> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::Name},
                    json::Field{"target", &T::Target, json::kOmitEmpty},
                    json::Field{"status", &T::Status},
                    json::Field{"severity", &T::Severity},
                    json::Field{"message", &T::Message, json::kOmitEmpty},
                    json::Field{"evidence", &T::Evidence, json::kOmitEmpty}};
}

template <std::same_as<ValidationResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"status", &T::Status}, json::Field{"log_path", &T::LogPath},
                    json::Field{"event_count", &T::EventCount}, json::Field{"stages", &T::Stages},
                    json::Field{"generated_at", &T::GeneratedAt}};
}

}  // namespace wispen::ci
