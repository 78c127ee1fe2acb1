// VS Code's settings are written by its own command, never per profile.
#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "runtimes/vscode/install/otel/otel.h"

namespace wispen::endpoint::harness {

constinit const OtlpConfigRow otlp_config_rows::kVSCode{
    .claims = runtimes::vscode::install::otel::IsVSCodeSettingsFile,
    .unconfigure = runtimes::vscode::install::otel::UnconfigureVSCode};

}  // namespace wispen::endpoint::harness
