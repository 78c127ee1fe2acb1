// Claude Code's settings.json is told by its name alone: a variable can move
// it to any folder.
#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "runtimes/claude/install/otel/otel.h"

namespace wispen::endpoint::harness {

constinit const OtlpConfigRow otlp_config_rows::kClaudeCode{
    .configure_profile = runtimes::claude::install::otel::ConfigureClaude,
    .claims = runtimes::claude::install::otel::ClaudeSettingsFileNamed,
    .unconfigure = runtimes::claude::install::otel::UnconfigureClaude,
    .by_name_only = true};

}  // namespace wispen::endpoint::harness
