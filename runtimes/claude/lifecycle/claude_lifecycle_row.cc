// Claude Code's row of the endpoint install and jobs (internal/endpoint/
// lifecycle/lifecycle_row.h): the install writes the telemetry environment
// of its settings.json; the jobs see the configuration folder its store
// resolves CLAUDE_CONFIG_DIR to, made absolute.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "runtimes/claude/install/otel/otel.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::endpoint::lifecycle {

namespace {

Result<std::string> ConfigureClaudeForInstall(const HarnessInstall& in) {
  return runtimes::claude::install::otel::ConfigureClaude(in.grpc, in.user_mode,
                                                          in.capture_model_context);
}

std::optional<std::string> ClaudeJobConfigDir(std::string_view name, const std::string& home) {
  auto value = JobEnvValue(name);
  if (!value || value->empty()) return std::nullopt;
  const std::string folder = claudesession::InstallConfigDir(home).folder;
  if (folder.empty()) return std::nullopt;
  return AbsoluteJobPath(folder);
}

}  // namespace

constinit const LifecycleRow lifecycle_rows::kClaudeCode{
    .configure = ConfigureClaudeForInstall, .job_config_dir = ClaudeJobConfigDir};

}  // namespace wispen::endpoint::lifecycle
