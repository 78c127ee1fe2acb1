// JSON field lists of the auto-share status; included only by the files that
// encode it.
#pragma once

#include "internal/share/autoshare.h"
#include "lib/json/mapping.h"

namespace wispen::share {

template <std::same_as<AutoShareProject> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"path", &T::path}, json::Field{"enabled", &T::enabled},
                    json::Field{"visibility", &T::visibility, json::kOmitEmpty},
                    json::Field{"overridden", &T::overridden, json::kOmitEmpty}};
}

template <std::same_as<AutoShareStatus> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"settings_path", &T::settings_path},
                    json::Field{"directory", &T::directory},
                    json::Field{"enabled", &T::enabled},
                    json::Field{"visibility", &T::visibility, json::kOmitEmpty},
                    json::Field{"source", &T::source, json::kOmitEmpty},
                    json::Field{"project", &T::project, json::kOmitEmpty},
                    json::Field{"untrusted_marker", &T::untrusted_marker, json::kOmitEmpty},
                    json::Field{"overridden", &T::overridden, json::kOmitEmpty},
                    json::Field{"user_enabled", &T::user_enabled},
                    json::Field{"user_state", &T::user_state},
                    json::Field{"user_visibility", &T::user_visibility, json::kOmitEmpty},
                    json::Field{"projects", &T::projects, json::kOmitEmpty},
                    json::Field{"cloud_connected", &T::cloud_connected},
                    json::Field{"cloud_privacy_mode", &T::cloud_privacy_mode, json::kOmitEmpty},
                    json::Field{"warnings", &T::warnings, json::kOmitEmpty},
                    json::Field{"global_off_cleared", &T::global_off_cleared, json::kOmitEmpty}};
}

}  // namespace wispen::share
