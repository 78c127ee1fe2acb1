// JSON members of an upload result.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/ci/upload.h"
#include "lib/json/mapping.h"

namespace wispen::ci {

template <std::same_as<UploadResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"provider", &T::Provider}, json::Field{"target", &T::Target},
                    json::Field{"status", &T::Status},
                    json::Field{"message", &T::Message, json::kOmitEmpty}};
}

}  // namespace wispen::ci
