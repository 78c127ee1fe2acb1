// JSON field lists of the health-check record and the planned repair, for the files that encode it.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/diagnostics/fixes.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::diagnostics {

template <std::same_as<Check> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple{
      json::Field{"name", &T::Name},
      json::Field{"target", &T::Target, json::kOmitEmpty},
      json::Field{"status", &T::Status},
      json::Field{"severity", &T::Severity},
      json::Field{"message", &T::Message, json::kOmitEmpty},
      json::Field{"evidence", &T::Evidence, json::kOmitEmpty},
      json::Field{"action", &T::Action, json::kOmitEmpty},
  };
}

template <std::same_as<plannedAction> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple{
      json::Field{"action", &T::Action},
      json::Field{"target", &T::Target, json::kOmitEmpty},
      json::Field{"message", &T::Message, json::kOmitEmpty},
  };
}

}  // namespace wispen::endpoint::diagnostics
