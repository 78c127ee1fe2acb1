// Cline's row of the endpoint install and jobs (internal/endpoint/lifecycle/
// lifecycle_row.h): its telemetry comes from its hooks; the jobs see the
// folder its variable names, blanks around it dropped, made absolute.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::lifecycle {

namespace {

std::optional<std::string> ClineJobConfigDir(std::string_view name, const std::string&) {
  auto value = JobEnvValue(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = sys::TrimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return AbsoluteJobPath(trimmed);
}

}  // namespace

constinit const LifecycleRow lifecycle_rows::kCline{.hooks_only = true,
                                                    .job_config_dir = ClineJobConfigDir};

}  // namespace wispen::endpoint::lifecycle
