// JSON field lists of the health-check record, the validation stage and the
// planned repair, for the files that encode them.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/diagnostics/fixes.h"
#include "internal/endpoint/diagnostics/validation.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::diagnostics {

// The members a health check and a validation stage share, in order.
template <class T>
constexpr auto StageFields() {
  return std::tuple{
      json::Field{"name", &T::Name},
      json::Field{"target", &T::Target, json::kOmitEmpty},
      json::Field{"status", &T::Status},
      json::Field{"severity", &T::Severity},
      json::Field{"message", &T::Message, json::kOmitEmpty},
      json::Field{"evidence", &T::Evidence, json::kOmitEmpty},
  };
}

template <std::same_as<Check> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple_cat(StageFields<T>(),
                        std::tuple{json::Field{"action", &T::Action, json::kOmitEmpty}});
}

template <std::same_as<ValidationStage> T>
constexpr auto JsonFields(json::Tag<T>) {
  return StageFields<T>();
}

template <std::same_as<plannedAction> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"action", &T::Action},
      json::Field{"target", &T::Target, json::kOmitEmpty},
      json::Field{"message", &T::Message, json::kOmitEmpty},
  };
}

}  // namespace wispen::endpoint::diagnostics
