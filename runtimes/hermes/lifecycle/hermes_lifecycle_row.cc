// Hermes's row of the endpoint jobs (internal/endpoint/lifecycle/
// lifecycle_row.h): the jobs see the home folder its store takes from the
// installing shell's override.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "runtimes/hermes/store/homes.h"

namespace wispen::endpoint::lifecycle {

namespace {

std::optional<std::string> HermesJobConfigDir(std::string_view, const std::string& home) {
  auto dir = hermessession::HomeOverride(home);
  if (!dir || dir->empty()) return std::nullopt;
  return *dir;
}

}  // namespace

constinit const LifecycleRow lifecycle_rows::kHermes{.job_config_dir = HermesJobConfigDir};

}  // namespace wispen::endpoint::lifecycle
