#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "runtimes/codex/install/otel/otel.h"

namespace wispen::endpoint::harness {

namespace {

// Codex's file keeps no copy to compare with: its [otel] tables come out.
Result<bool> UnconfigureCodexFile(const std::string& path, std::optional<std::string_view>) {
  return runtimes::codex::install::otel::UnconfigureCodex(path);
}

}  // namespace

constinit const OtlpConfigRow otlp_config_rows::kCodexCli{
    .configure_profile = runtimes::codex::install::otel::ConfigureCodex,
    .claims = runtimes::codex::install::otel::IsCodexConfigFile,
    .unconfigure = UnconfigureCodexFile};

}  // namespace wispen::endpoint::harness
