// Gemini CLI's row of the endpoint install and jobs (internal/endpoint/
// lifecycle/lifecycle_row.h): the install writes the telemetry object of its
// settings.json; the jobs see the folder its variable names, made absolute.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "runtimes/gemini/install/otel/otel.h"

namespace wispen::endpoint::lifecycle {

namespace {

Result<std::string> ConfigureGeminiForInstall(const HarnessInstall& in) {
  return runtimes::gemini::install::otel::ConfigureGemini(in.grpc, in.user_mode, false);
}

std::optional<std::string> GeminiJobConfigDir(std::string_view name, const std::string&) {
  auto value = JobEnvValue(name);
  if (!value || value->empty()) return std::nullopt;
  return AbsoluteJobPath(*value);
}

}  // namespace

constinit const LifecycleRow lifecycle_rows::kGeminiCli{
    .configure = ConfigureGeminiForInstall, .job_config_dir = GeminiJobConfigDir};

}  // namespace wispen::endpoint::lifecycle
