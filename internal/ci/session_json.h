// JSON members of the CI session state file, in the order it is written.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/ci/session.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::ci {

template <std::same_as<UploadDestination> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"provider", &T::Provider}, json::Field{"bucket", &T::Bucket},
                    json::Field{"key", &T::Key}, json::Field{"uri", &T::URI}};
}

template <std::same_as<Session> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"base_dir", &T::BaseDir},
      json::Field{"log_path", &T::LogPath},
      json::Field{"config_path", &T::ConfigPath},
      json::Field{"collector_binary", &T::CollectorBinary, json::kOmitEmpty},
      json::Field{"grpc_endpoint", &T::GRPCEndpoint},
      json::Field{"http_endpoint", &T::HTTPEndpoint},
      json::Field{"harness", &T::Harness},
      json::Field{"harnesses", &T::Harnesses, json::kOmitEmpty},
      json::Field{"work_dir", &T::WorkDir, json::kOmitEmpty},
      json::Field{"started_at", &T::StartedAt},
      json::Field{"upload_session", &T::UploadSession},
      json::Field{"state_path", &T::StatePath, json::kOmitEmpty},
      json::Field{"collector_pid", &T::CollectorPID, json::kOmitEmpty},
      json::Field{"run", &T::Run, json::kOmitEmpty},
      json::Field{"forward", &T::Forward, json::kOmitEmpty},
      json::Field{"forward_endpoint", &T::ForwardEndpoint, json::kOmitEmpty},
      json::Field{"uploads", &T::Uploads, json::kOmitEmpty},
      json::Field{"env", &T::Env, json::kOmitEmpty},
      json::Field{"paths", &T::Paths, json::kOmitEmpty},
  };
}

}  // namespace wispen::ci
