// JSON field list of the doctor's result, for the files that encode it.
#pragma once

#include <concepts>
#include <tuple>

#include "cmd/endpoint/diagnostics/doctor.h"
#include "internal/endpoint/diagnostics/diagnostics_json.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

template <std::same_as<doctorResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"status", &T::Status},
      json::Field{"checks", &T::Checks},
      json::Field{"fixes", &T::Fixes, json::kOmitEmpty},
      json::Field{"skipped", &T::Skipped, json::kOmitEmpty},
      json::Field{"generated_at", &T::GeneratedAt},
  };
}

}  // namespace wispen::cmd
