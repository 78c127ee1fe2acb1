// JSON field lists of the launch-package records, for the callers that pass
// them across a process boundary.
#pragma once

#include <tuple>

#include "internal/launchpkg/launchpkg.h"
#include "lib/json/mapping.h"

namespace wispen::launchpkg {

constexpr auto JsonFields(json::Tag<Package>) {
  return json::List{json::Field{"ref", &Package::Ref}, json::Field{"private", &Package::Private}};
}
constexpr auto JsonFields(json::Tag<Answer>) {
  return json::List{json::Field{"package", &Answer::package}, json::Field{"ok", &Answer::OK}};
}
constexpr auto JsonFields(json::Tag<Query>) {
  return json::List{json::Field{"launch", &Query::Launch},
                    json::Field{"project_dirs", &Query::ProjectDirs, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<RegistryEnv>) {
  return json::List{json::Field{"home", &RegistryEnv::Home},
                    json::Field{"working_dir", &RegistryEnv::WorkingDir, json::kOmitEmpty},
                    json::Field{"environ", &RegistryEnv::Environ, json::kOmitEmpty},
                    json::Field{"system", &RegistryEnv::System}};
}

}  // namespace wispen::launchpkg
