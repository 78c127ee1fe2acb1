// VS Code's row of the endpoint install (internal/endpoint/lifecycle/
// lifecycle_row.h): the install writes Copilot Chat's telemetry settings,
// which export over OTLP/HTTP.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "runtimes/vscode/install/otel/otel.h"

namespace wispen::endpoint::lifecycle {

namespace {

Result<std::string> ConfigureVSCodeForInstall(const HarnessInstall& in) {
  return runtimes::vscode::install::otel::ConfigureVSCode(in.http, false, "");
}

}  // namespace

constinit const LifecycleRow lifecycle_rows::kVSCode{.configure = ConfigureVSCodeForInstall};

}  // namespace wispen::endpoint::lifecycle
