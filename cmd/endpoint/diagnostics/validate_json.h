// JSON field list of the validation stage, for the files that encode it.
#pragma once

#include <concepts>
#include <tuple>

#include "cmd/endpoint/diagnostics/validate.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

template <std::same_as<validationStage> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple{
      json::Field{"name", &T::Name},
      json::Field{"target", &T::Target, json::kOmitEmpty},
      json::Field{"status", &T::Status},
      json::Field{"severity", &T::Severity},
      json::Field{"message", &T::Message, json::kOmitEmpty},
      json::Field{"evidence", &T::Evidence, json::kOmitEmpty},
  };
}

}  // namespace wispen::cmd
