// JSON members of the ci command results.
#pragma once

#include <concepts>
#include <tuple>

#include "cmd/ci/ci.h"
#include "internal/ci/session_json.h"
#include "internal/ci/upload_json.h"
#include "internal/ci/validate_json.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

template <std::same_as<ciExecResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"session", &T::Session},
                    json::Field{"child_exit_code", &T::ChildExitCode},
                    json::Field{"validation", &T::Validation},
                    json::Field{"uploads", &T::Uploads, json::kOmitEmpty},
                    json::Field{"artifact_message", &T::ArtifactMessage, json::kOmitEmpty}};
}

template <std::same_as<ciFinishResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"session", &T::Session},
                    json::Field{"validation", &T::Validation},
                    json::Field{"uploads", &T::Uploads, json::kOmitEmpty},
                    json::Field{"artifact_message", &T::ArtifactMessage, json::kOmitEmpty}};
}

template <std::same_as<ciStartJSON> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"session", &T::Session},
                    json::Field{"exports", &T::Exports, json::kOmitEmpty},
                    json::Field{"state_path", &T::StatePath, json::kOmitEmpty},
                    json::Field{"artifact_message", &T::ArtifactMessage, json::kOmitEmpty}};
}

}  // namespace wispen::cmd
